// The command-line flag parser, with the service's flag set. The input is the argument
// list, one argument per NUL-separated piece.
//
// Properties (none of them may throw):
// - an error is reported as one of the parser's messages, never as a crash;
// - "help" comes only from an argument naming -h or -help;
// - on success the remaining arguments are a tail of the input;
// - the values a successful parse sets, given again as "--name=value" arguments, parse
//   to the same values with nothing left over.

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ruk-kiosk/flags.hpp"
#include "fuzz/check.hpp"

namespace {

using ruk::cli::FlagSet;
using ruk::fuzz::require;
using ruk::fuzz::shown;

struct Values {
  std::string listen, config, asset_dir, args_path, asset_base;
  bool open_chromium = false, update_on_start = false;
  bool operator==(const Values&) const = default;
};

void define(FlagSet& f, Values& v) {
  f.text("listen", &v.listen, ":80", "Listening address");
  f.text("config", &v.config, "/etc/ruk-kiosk/config.json", "Configuration file");
  f.text("asset-dir", &v.asset_dir, "/var/lib/ruk-kiosk/assets", "Asset directory");
  f.text("chromium-args-path", &v.args_path, "", "Arguments file");
  f.boolean("open-chromium", &v.open_chromium, false, "Open the browser");
  f.boolean("update-on-start", &v.update_on_start, true, "Update on start");
  f.text("update-asset-base", &v.asset_base, "https://updates.invalid/", "Update feed");
}

bool names_help(const std::string& arg) {
  std::string_view a = arg;
  if (a.starts_with("--")) a.remove_prefix(2);
  else if (a.starts_with("-")) a.remove_prefix(1);
  else return false;
  a = a.substr(0, a.find('='));
  return a == "h" || a == "help";
}

void check(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s.append("[").append(shown(a)).append("]");
  Values v;
  FlagSet flags("ruk-kiosk");
  define(flags, v);
  FlagSet::ParseResult r = flags.parse(args);
  (void)flags.usage();
  switch (r.outcome) {
    case FlagSet::Outcome::error: {
      std::string_view m = r.message;
      require(m.starts_with("bad flag syntax: ") || m.starts_with("flag provided but not defined: -") ||
                  m.starts_with("invalid boolean value ") || m.starts_with("flag needs an argument: -"),
              "an error without one of the parser's messages", s + " gave " + shown(m));
      return;
    }
    case FlagSet::Outcome::help: {
      bool asked = false;
      for (const auto& a : args) asked = asked || names_help(a);
      require(asked, "help without -h or -help", s);
      return;
    }
    case FlagSet::Outcome::ok:
      break;
  }
  require(r.rest.size() <= args.size() &&
              std::equal(r.rest.begin(), r.rest.end(), args.end() - static_cast<std::ptrdiff_t>(r.rest.size())),
          "the remaining arguments are not a tail of the input", s);

  std::vector<std::string> again = {
      "--listen=" + v.listen,
      "--config=" + v.config,
      "--asset-dir=" + v.asset_dir,
      "--chromium-args-path=" + v.args_path,
      std::string("--open-chromium=") + (v.open_chromium ? "true" : "false"),
      std::string("--update-on-start=") + (v.update_on_start ? "true" : "false"),
      "--update-asset-base=" + v.asset_base,
  };
  Values w;
  FlagSet second("ruk-kiosk");
  define(second, w);
  FlagSet::ParseResult r2 = second.parse(again);
  require(r2.outcome == FlagSet::Outcome::ok && r2.rest.empty() && w == v,
          "the parsed values given again as --name=value parse differently", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t start = 0; start <= text.size() && size > 0;) {
    std::size_t nul = text.find('\0', start);
    if (nul == std::string_view::npos) nul = text.size();
    args.emplace_back(text.substr(start, nul - start));
    start = nul + 1;
  }
  ruk::fuzz::no_throw("flag parser", [&] { check(args); });
  return 0;
}
