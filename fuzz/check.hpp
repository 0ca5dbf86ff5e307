#pragma once
// Property checks for the fuzz targets: a failed property aborts with a message that
// says which one, so the engine keeps the input and the replay test names it.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

namespace ruk::fuzz {

[[noreturn]] inline void property_failed(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "\nPROPERTY FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

inline void require(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) property_failed(what, detail);
}

// Runs fn; an exception escaping it is a failed property ("<where> never throws").
template <class F>
void no_throw(std::string_view where, F&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    property_failed(std::string(where) + " threw", e.what());
  } catch (...) {
    property_failed(std::string(where) + " threw", "a non-standard exception");
  }
}

// Up to 200 bytes of text, printable, for messages.
inline std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 200)) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7f && c != '\\') {
      out.push_back(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  if (s.size() > 200) out += "...";
  return out;
}

}  // namespace ruk::fuzz
