/*
 * Runs tables of argument lists through a fresh flag set and compares the outcome, the exact
 * message, the bound variables and the leftover arguments. One table covers text, boolean and
 * ranged number flags together, a second covers numbers over the full 64-bit range, and the usage
 * text is compared whole. The expected messages are exact, so rewording an error in the parser
 * means changing the rows here too.
 */
#include "cmd/ruk-kiosk/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruk::cli {
namespace {

using Args = std::vector<std::string>;
using Outcome = FlagSet::Outcome;

// Initialised to the defaults that define() gives, so a case lists only what changes.
struct Values {
  // The member order matters: rows such as {":8080", "/c.json", false, true} fill the members by
  // position and leave watchdog at 0. Rows that change only the number use .watchdog and keep the
  // other defaults.
  std::string listen = ":80";
  std::string config = "/etc/ruk/config.json";
  bool open_chromium = false;
  bool update_on_start = true;
  std::uint64_t watchdog = 0;
};

// A flag set shaped like the service's: text flags and booleans with either default.
void define(FlagSet& flags, Values& v) {
  flags.text("listen", &v.listen, ":80", "Listening address for the kiosk service");
  flags.text("config", &v.config, "/etc/ruk/config.json", "Local kiosk configuration file");
  flags.boolean("open-chromium", &v.open_chromium, false, "Open the kiosk page with Chromium after startup");
  flags.boolean("update-on-start", &v.update_on_start, true, "Check for an update on startup");
  // The limit of 86400 lets the table test the last accepted value and the first refused one,
  // 86401.
  flags.number("display-watchdog", &v.watchdog, 0, 0, 86400, "Seconds without a display heartbeat");
}

// Each row is one command line without the program name. Rows that expect help or an error leave
// want and rest empty, because those are not compared.
TEST(FlagSet, Parse) {
  struct Case {
    Args args;
    Outcome outcome = Outcome::ok;
    std::string message;
    Values want;
    Args rest;
  };
  // The value 99999999999 still fits in 64 bits, so it is refused by the comparison with the
  // maximum; real overflow is covered in the Numbers test. In the last row, "-h" returns before
  // the unknown "-x" is looked at, so the outcome is help and not an error.
  const Case cases[] = {
      {{}, Outcome::ok, "", {}, {}},
      // One or two dashes; the value after "=" or as the next argument.
      {{"-listen", ":8080"}, Outcome::ok, "", {":8080", "/etc/ruk/config.json", false, true}, {}},
      {{"--listen=:8080", "--config", "/c.json"}, Outcome::ok, "", {":8080", "/c.json", false, true}, {}},
      {{"-listen="}, Outcome::ok, "", {"", "/etc/ruk/config.json", false, true}, {}},
      {{"-listen", "-open-chromium"}, Outcome::ok, "", {"-open-chromium", "/etc/ruk/config.json", false, true}, {}},
      {{"-listen=a=b"}, Outcome::ok, "", {"a=b", "/etc/ruk/config.json", false, true}, {}},
      // Booleans: bare, or a value after "=" only.
      {{"-open-chromium"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", true, true}, {}},
      {{"--open-chromium=true", "-update-on-start=false"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", true, false}, {}},
      {{"-open-chromium=1", "--update-on-start=0"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", true, false}, {}},
      {{"-update-on-start=F", "-open-chromium=TRUE"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", true, false}, {}},
      {{"-update-on-start", "false", "-listen", "x"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", false, true},
       {"false", "-listen", "x"}},
      // Parsing stops at the first non-flag; "--" ends the flags and is consumed.
      {{"-listen", "a", "serve", "-open-chromium"}, Outcome::ok, "", {"a", "/etc/ruk/config.json", false, true},
       {"serve", "-open-chromium"}},
      {{"--", "-open-chromium"}, Outcome::ok, "", {}, {"-open-chromium"}},
      {{"-open-chromium", "--", "--"}, Outcome::ok, "", {":80", "/etc/ruk/config.json", true, true}, {"--"}},
      {{"-", "-open-chromium"}, Outcome::ok, "", {}, {"-", "-open-chromium"}},
      // A later duplicate wins.
      {{"-listen=a", "--listen", "b"}, Outcome::ok, "", {"b", "/etc/ruk/config.json", false, true}, {}},
      {{"-open-chromium", "-open-chromium=false"}, Outcome::ok, "", {}, {}},
      // Whole numbers within their range.
      {{"-display-watchdog=90"}, Outcome::ok, "", {.watchdog = 90}, {}},
      {{"--display-watchdog", "0"}, Outcome::ok, "", {}, {}},
      {{"-display-watchdog=86400"}, Outcome::ok, "", {.watchdog = 86400}, {}},
      {{"-display-watchdog=-1"}, Outcome::error, "invalid value \"-1\" for -display-watchdog: out of range 0-86400", {}, {}},
      {{"-display-watchdog=86401"}, Outcome::error, "invalid value \"86401\" for -display-watchdog: out of range 0-86400", {}, {}},
      {{"-display-watchdog=99999999999"}, Outcome::error, "invalid value \"99999999999\" for -display-watchdog: out of range 0-86400", {}, {}},
      {{"-display-watchdog=9s"}, Outcome::error, "invalid value \"9s\" for -display-watchdog: parse error", {}, {}},
      {{"-display-watchdog=+9"}, Outcome::error, "invalid value \"+9\" for -display-watchdog: parse error", {}, {}},
      {{"-display-watchdog="}, Outcome::error, "invalid value \"\" for -display-watchdog: parse error", {}, {}},
      // Errors.
      {{"-x"}, Outcome::error, "flag provided but not defined: -x", {}, {}},
      {{"-listen", "a", "--x=1"}, Outcome::error, "flag provided but not defined: -x", {}, {}},
      {{"-Listen=a"}, Outcome::error, "flag provided but not defined: -Listen", {}, {}},
      {{"-listen"}, Outcome::error, "flag needs an argument: -listen", {}, {}},
      {{"--config"}, Outcome::error, "flag needs an argument: -config", {}, {}},
      {{"-open-chromium=maybe"}, Outcome::error, "invalid boolean value \"maybe\" for -open-chromium: parse error", {}, {}},
      {{"-open-chromium="}, Outcome::error, "invalid boolean value \"\" for -open-chromium: parse error", {}, {}},
      {{"---x"}, Outcome::error, "bad flag syntax: ---x", {}, {}},
      {{"-=x"}, Outcome::error, "bad flag syntax: -=x", {}, {}},
      // Help.
      {{"-h"}, Outcome::help, "", {}, {}},
      {{"-help"}, Outcome::help, "", {}, {}},
      {{"--help"}, Outcome::help, "", {}, {}},
      {{"-listen", "a", "-h", "-x"}, Outcome::help, "", {}, {}},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets show where each argument starts and ends: "-listen" and ":8080" appear as
    // [-listen][:8080], and an empty argument would appear as [].
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    // Made anew for each row because parsing writes into it. It is declared before the flag set,
    // which keeps pointers to its members.
    Values v;
    FlagSet flags("ruk-kiosk");
    define(flags, v);
    auto r = flags.parse(c.args);
    EXPECT_EQ(r.outcome, c.outcome);
    // Compared for successful rows as well, where the message must be empty.
    EXPECT_EQ(r.message, c.message);
    // After help or an error the variables may already have changed: "-listen a --x=1" stores "a"
    // before it fails on the unknown flag.
    if (c.outcome != Outcome::ok) continue;
    EXPECT_EQ(v.listen, c.want.listen);
    EXPECT_EQ(v.config, c.want.config);
    EXPECT_EQ(v.open_chromium, c.want.open_chromium);
    EXPECT_EQ(v.update_on_start, c.want.update_on_start);
    EXPECT_EQ(v.watchdog, c.want.watchdog);
    EXPECT_EQ(r.rest, c.rest);
  }
}

// Uses the overload without limits, so the range is 0 to UINT64_MAX and a number that is too large
// can only be caught as an overflow during conversion.
TEST(FlagSet, Numbers) {
  struct Case {
    Args args;
    std::string message;  // empty when the parse succeeds
    // Not read in rows that expect a message.
    std::uint64_t want = 0;
  };
  // 18446744073709551615 is the largest 64-bit value and must be accepted. One more overflows, yet
  // must give the same kind of message as a number beyond a chosen limit. "16MiB" shows that unit
  // suffixes are not understood.
  const Case cases[] = {
      {{}, "", 128},
      {{"-max=0"}, "", 0},
      {{"--max", "18446744073709551615"}, "", UINT64_MAX},
      {{"-max=18446744073709551616"}, "invalid value \"18446744073709551616\" for -max: out of range 0-18446744073709551615"},
      {{"-max=-1"}, "invalid value \"-1\" for -max: out of range 0-18446744073709551615"},
      {{"-max=16MiB"}, "invalid value \"16MiB\" for -max: parse error"},
      {{"-max="}, "invalid value \"\" for -max: parse error"},
      {{"-max"}, "flag needs an argument: -max"},
  };
  for (const Case& c : cases) {
    // The last argument is enough to tell the rows apart. The empty list needs its own text
    // because back() on an empty vector is undefined.
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args.back());
    // Starts at 0, not 128, so the row without arguments proves that registering the flag stores
    // the default.
    std::uint64_t v = 0;
    FlagSet flags("ruk-kiosk");
    flags.number("max", &v, 128, "Most of something");
    auto r = flags.parse(c.args);
    EXPECT_EQ(r.message, c.message);
    // The outcome follows from the message, so a row cannot state a pair that disagrees.
    EXPECT_EQ(r.outcome, c.message.empty() ? Outcome::ok : Outcome::error);
    if (c.message.empty()) {
      EXPECT_EQ(v, c.want);
    }
  }
  std::uint64_t v = 0;
  FlagSet flags("ruk-kiosk");
  flags.number("max", &v, 128, "Most of something");
  // A numeric default is printed without quotes, unlike a text default.
  EXPECT_EQ(flags.usage(), "Usage of ruk-kiosk:\n  -max uint\n    \tMost of something (default 128)\n");
}

// The flags are registered in another order than they are printed: chromium-args-path is added
// last and must come first.
TEST(FlagSet, Usage) {
  Values v;
  std::string args_path;
  // A full path shows that the program name is printed as given, not cut down to its last part.
  FlagSet flags("/usr/bin/ruk-kiosk");
  define(flags, v);
  // The empty default must still be visible, as a pair of quotes.
  flags.text("chromium-args-path", &args_path, "", "Path written with Chromium arguments from config");
  EXPECT_EQ(flags.usage(),
            "Usage of /usr/bin/ruk-kiosk:\n"
            "  -chromium-args-path string\n"
            "    \tPath written with Chromium arguments from config (default \"\")\n"
            "  -config string\n"
            "    \tLocal kiosk configuration file (default \"/etc/ruk/config.json\")\n"
            "  -display-watchdog uint\n"
            "    \tSeconds without a display heartbeat (default 0)\n"
            "  -listen string\n"
            "    \tListening address for the kiosk service (default \":80\")\n"
            "  -open-chromium bool\n"
            "    \tOpen the kiosk page with Chromium after startup (default false)\n"
            "  -update-on-start bool\n"
            "    \tCheck for an update on startup (default true)\n");
}

}  // namespace
}  // namespace ruk::cli
