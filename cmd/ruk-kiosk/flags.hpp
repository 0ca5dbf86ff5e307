#pragma once
// The command-line flag set: long names after one or two dashes, text values after
// "=" or as the next argument, booleans bare or with "=true"/"=false", unsigned
// decimal numbers.

#include <cstdint>
#include <string>
#include <vector>

namespace ruk::cli {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // The variable must outlive the flag set; it is set to the default now.
  void text(std::string name, std::string* var, std::string def, std::string help);
  void boolean(std::string name, bool* var, bool def, std::string help);
  // A whole number in decimal digits from min to max.
  void number(std::string name, std::uint64_t* var, std::uint64_t def, std::uint64_t min, std::uint64_t max,
              std::string help);
  void number(std::string name, std::uint64_t* var, std::uint64_t def, std::string help) {
    number(std::move(name), var, def, 0, UINT64_MAX, std::move(help));
  }

  enum class Outcome { ok, help, error };
  struct ParseResult {
    Outcome outcome = Outcome::ok;
    std::string message;             // the error line, for Outcome::error
    std::vector<std::string> rest;   // arguments after the flags
  };
  ParseResult parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and one entry per flag, sorted by name.
  std::string usage() const;

 private:
  struct Flag {
    std::string name;
    bool is_bool = false;
    std::string* text = nullptr;
    bool* flag = nullptr;
    std::string def;
    std::string help;
    std::uint64_t* number = nullptr;
    std::uint64_t min = 0, max = 0;
  };
  Flag* find(const std::string& name);

  std::string program_;
  std::vector<Flag> flags_;
};

// Parses a boolean flag value: 1, t, T, TRUE, true, True, 0, f, F, FALSE, false, False.
bool parse_bool(const std::string& text, bool& out);

}  // namespace ruk::cli
