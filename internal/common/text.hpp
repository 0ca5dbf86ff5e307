#pragma once
// Text helpers shared by every module: Unicode trimming, quoting, UTF-8 checks.

#include <cstdint>
#include <string>
#include <string_view>

namespace ruk {

// Unicode White_Space, the ASCII blanks and controls \t \n \v \f \r included.
bool is_unicode_space(char32_t c);

// Removes Unicode white space from both ends. Invalid UTF-8 at an end stops the trim.
std::string_view trim_space(std::string_view s);
inline std::string trimmed(std::string_view s) { return std::string(trim_space(s)); }
inline bool is_blank(std::string_view s) { return trim_space(s).empty(); }

// Decodes one UTF-8 sequence at s[i]. Returns the code point and its length;
// an invalid or truncated sequence gives U+FFFD with length 1.
struct Rune {
  char32_t value;
  std::size_t size;
  bool valid;
};
Rune decode_rune(std::string_view s, std::size_t i);
void append_utf8(std::string& out, char32_t c);

// Each invalid byte becomes U+FFFD.
std::string to_valid_utf8(std::string_view s);

// Double-quoted with backslash escapes for quotes, backslashes and non-printable characters.
std::string quote(std::string_view s);

// Lower-case ASCII letters only.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// Standard base64 (A-Z a-z 0-9 + /) into out; false on any other character. Strict: padded
// to a multiple of four, the bits past the last byte zero, so that a value has one spelling
// only (keys, signatures). Otherwise the padding may be left out (credentials as clients send
// them).
bool base64_decode(std::string_view in, std::string& out, bool strict);

}  // namespace ruk
