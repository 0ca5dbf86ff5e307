/*
 * Turns raw HTTP text into usable values and back: host names, escaped paths and query components,
 * status phrases and Basic credentials. The functions keep no state between calls, and malformed
 * input is reported through the return value, not by an exception of their own. Both decoders rest
 * on one hex digit helper, while the two encoders differ in which characters they keep and in how
 * they write a blank. A path must therefore be paired with the path functions and a query
 * component with the query functions.
 */
#include "internal/http/codec.hpp"

#include <algorithm>
#include <ostream>  // the status header needs it declared
#include <boost/beast/http/status.hpp>

#include "internal/common/text.hpp"

namespace ruk::http {

std::string requestHostWithoutPort(std::string_view hostport) {
  auto whole = [&] { return trimmed(hostport); };
  std::size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return whole();
  std::string_view host;
  std::size_t j = 0, k = 0;
  bool bracketed = !hostport.empty() && hostport[0] == '[';
  if (bracketed) {
    std::size_t end = hostport.find(']');
    // The last colon must directly follow the bracket. In "[::1]:80" the bracket is at 4 and the
    // colon at 5; in "[::1]" the last colon is inside the address, so there is no port to cut.
    if (end == std::string_view::npos || end + 1 != i) return whole();
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    // A second colon without brackets, as in "a:b:c", leaves no clear port, so nothing is cut.
    if (host.find(':') != std::string_view::npos) return whole();
  }
  // j and k skip the bracket pair already matched, so any bracket found from there on is a stray
  // one.
  if (hostport.substr(j).find('[') != std::string_view::npos) return whole();
  if (hostport.substr(k).find(']') != std::string_view::npos) return whole();
  // Brackets stay around an IPv6 literal so the admin address built from it is valid.
  if (bracketed) return std::string(hostport.substr(0, host.size() + 2));
  return std::string(host);
}

// The result points into the caller's characters and is valid only as long as they are.
std::string_view trimOWS(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// A "+" stays as it is, unlike in queryUnescape. in must not view out, which is cleared before
// reading starts.
bool unescape_path(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // Both hex digits must exist: "%4" has size 2, so i + 2 is already past the end.
    if (i + 2 >= in.size()) return false;
    int hi = hex_digit(in[i + 1]), lo = hex_digit(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

std::string escape_path(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    // The unsigned copy keeps the table index in 0..15 for bytes above 127; byte 0xC3 becomes
    // "%C3".
    unsigned char b = static_cast<unsigned char>(c);
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ',': case '/': case ':':
      case ';': case '=': case '@':
        plain = true;
        break;
      default:
        break;
    }
    // "%" is not in the plain set, so escaping twice changes the text: "%20" becomes "%2520".
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
  return out;
}

bool isHexDigit(char c) { return hex_digit(c) >= 0; }

// Split the query at its separators before calling this, since "%26" decodes to a plain "&".
bool queryUnescape(std::string_view in, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size() || !isHexDigit(in[i + 1]) || !isHexDigit(in[i + 2])) return false;
      out.push_back(static_cast<char>(hex_digit(in[i + 1]) * 16 + hex_digit(in[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Appends without clearing out, so a query can be built piece by piece. A literal "+" becomes
// "%2B", which keeps it apart from a blank.
void queryEscape(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
    }
  }
}

std::string_view reasonPhrase(int status) {
  if (status < 100 || status > 999) return {};
  auto s = boost::beast::http::int_to_status(static_cast<unsigned>(status));
  // Without this test the library's placeholder text for unknown codes would be returned as a
  // phrase.
  if (s == boost::beast::http::status::unknown) return {};
  return boost::beast::http::obsolete_reason(s);
}

std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value) {
  value = trimOWS(value);
  constexpr std::string_view scheme = "basic";
  // The value must be longer than the scheme name, which makes the read of the separator after it
  // valid; a bare "Basic" stops here.
  if (value.size() <= scheme.size() || !ascii_iequals(value.substr(0, scheme.size()), scheme) ||
      (value[scheme.size()] != ' ' && value[scheme.size()] != '\t')) {
    return std::nullopt;
  }
  std::string decoded;
  if (!base64_decode(trimOWS(value.substr(scheme.size())), decoded, false)) return std::nullopt;
  std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // Only the first colon splits, so "u:p:q" gives user "u" and password "p:q".
  BasicCredentials c{decoded.substr(0, colon), decoded.substr(colon + 1)};
  std::fill(decoded.begin(), decoded.end(), '\0');
  return c;
}

}  // namespace ruk::http
