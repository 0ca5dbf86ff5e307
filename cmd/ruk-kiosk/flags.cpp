/*
 * Keeps one record per flag with a pointer to the caller's variable, and writes through it while
 * walking the arguments from left to right. Registering a flag stores its default at once, so a
 * flag that is not given keeps it. Parsing ends at the first plain argument, at "--", at a help
 * request or at an error. Values stored before a help request or an error stay stored, so the
 * variables may then be a mix of defaults and given values.
 */
#include "cmd/ruk-kiosk/flags.hpp"

#include <algorithm>
#include <charconv>

#include "internal/common/text.hpp"

namespace ruk::cli {

// Leaves out untouched when the text is not accepted, so a bad value does not change the flag's
// variable.
bool parse_bool(const std::string& s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

// The variable is set before def is moved into the record, where usage() needs it.
void FlagSet::text(std::string name, std::string* var, std::string def, std::string help) {
  *var = def;
  flags_.push_back(Flag{std::move(name), false, var, nullptr, std::move(def), std::move(help)});
}

void FlagSet::boolean(std::string name, bool* var, bool def, std::string help) {
  *var = def;
  flags_.push_back(Flag{std::move(name), true, nullptr, var, def ? "true" : "false", std::move(help)});
}

void FlagSet::number(std::string name, std::uint64_t* var, std::uint64_t def, std::uint64_t min, std::uint64_t max,
                     std::string help) {
  *var = def;
  // A non-null number pointer is what marks a numeric flag in parse() and usage().
  Flag f{std::move(name), false, nullptr, nullptr, std::to_string(def), std::move(help)};
  f.number = var;
  f.min = min;
  f.max = max;
  flags_.push_back(std::move(f));
}

// The match is exact, including case. The pointer goes into flags_, so adding a flag may
// invalidate it.
FlagSet::Flag* FlagSet::find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

FlagSet::ParseResult FlagSet::parse(const std::vector<std::string>& args) {
  ParseResult result;
  // Index of the next unread argument; everything from it on ends up in rest.
  std::size_t i = 0;
  auto error = [&](std::string message) {
    result.outcome = Outcome::error;
    result.message = std::move(message);
    return result;
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is also a plain argument and stays in rest.
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag ends the flags
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    ++i;
    std::string name = arg.substr(dashes);
    // "---x" leaves the name "-x" and "-=x" leaves "=x"; both are refused here.
    if (name.empty() || name[0] == '-' || name[0] == '=') return error("bad flag syntax: " + arg);
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "-listen=a=b" gives the value "a=b".
    if (std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    Flag* f = find(name);
    if (!f) {
      // Reached only when no flag of that name is registered, so a program can define its own "h"
      // or "help".
      if (name == "help" || name == "h") {
        result.outcome = Outcome::help;
        return result;
      }
      return error("flag provided but not defined: -" + name);
    }
    if (f->is_bool) {
      // A bare boolean never takes the next argument: in "-flag false" the flag becomes true and
      // "false" ends the flags.
      if (!has_value) {
        *f->flag = true;
      } else if (!parse_bool(value, *f->flag)) {
        return error("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      continue;
    }
    if (!has_value) {
      // The next argument is taken whatever it looks like, even with a leading dash.
      if (i >= args.size()) return error("flag needs an argument: -" + name);
      value = args[i++];
    }
    if (f->number) {
      std::uint64_t n = 0;
      // A minus sign before digits is a number below any minimum here, not a typing error.
      const bool negative = value.size() > 1 && value[0] == '-' &&
                            std::all_of(value.begin() + 1, value.end(), [](char c) { return c >= '0' && c <= '9'; });
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The range is tested before trailing text: with a maximum of 86400, "9s" reads as 9 and
      // falls through to the parse error, while "99999s" is reported as out of range.
      if (negative || ec == std::errc::result_out_of_range || (ec == std::errc() && (n < f->min || n > f->max))) {
        return error("invalid value " + quote(value) + " for -" + name + ": out of range " +
                     std::to_string(f->min) + "-" + std::to_string(f->max));
      }
      if (ec != std::errc() || end != value.data() + value.size() || value.empty() || value[0] == '+') {
        return error("invalid value " + quote(value) + " for -" + name + ": parse error");
      }
      *f->number = n;
      continue;
    }
    *f->text = value;
  }
  result.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return result;
}

std::string FlagSet::usage() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  // Sorts pointers, so flags_ itself keeps its registration order.
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::string out = "Usage of " + program_ + ":\n";
  for (const Flag* f : sorted) {
    out += "  -" + f->name + (f->is_bool ? " bool" : f->number ? " uint" : " string") + "\n    \t" + f->help;
    out += " (default " + (f->is_bool || f->number ? f->def : quote(f->def)) + ")\n";
  }
  return out;
}

}  // namespace ruk::cli
