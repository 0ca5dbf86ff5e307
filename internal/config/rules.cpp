// Rules that clean and check a configuration, and the address tests they use.

#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Every "%" starts a valid escape.
bool valid_escapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

bool valid_port(std::string_view colon_port) {
  if (colon_port.empty()) return true;
  if (colon_port[0] != ':') return false;
  for (char c : colon_port.substr(1)) {
    if (!is_digit(c)) return false;
  }
  return true;
}

// Host characters of RFC 3986 (unreserved, sub-delims, the colon and brackets of IP
// literals), non-ASCII bytes, and escapes; an escape of an ASCII byte is only
// allowed as "%25", the escaped percent of an IPv6 zone.
bool valid_host_chars(std::string_view host) {
  for (std::size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    unsigned char b = static_cast<unsigned char>(c);
    if (c == '%') {
      if (i + 2 >= host.size() || !is_hex(host[i + 1]) || !is_hex(host[i + 2])) return false;
      if (hex_value(host[i + 1]) < 8 && host.substr(i, 3) != "%25") return false;
      i += 2;
      continue;
    }
    if (b >= 0x80 || is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case '~':
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case ':': case '[': case ']': case '<': case '>': case '"':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool valid_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    std::size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!valid_port(host.substr(close + 1))) return false;
  } else if (std::size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_port(host.substr(colon))) return false;
  }
  return valid_host_chars(host);
}

bool valid_userinfo(std::string_view user) {
  for (char c : user) {
    if (is_alpha(c) || is_digit(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return valid_escapes(user);
}

bool valid_authority(std::string_view authority) {
  std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return valid_host(authority);
  return valid_host(authority.substr(at + 1)) && valid_userinfo(authority.substr(0, at));
}

// Parses text as the target of an HTTP request; returns the scheme in lower case,
// empty when the text has none or does not parse.
std::string request_uri_scheme(std::string_view text) {
  if (text.empty() || has_control(text)) return {};
  if (!is_alpha(text[0])) return {};
  std::size_t i = 1;
  while (i < text.size() && (is_alpha(text[i]) || is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return {};
  std::string scheme = ascii_lower(text.substr(0, i));
  std::string_view rest = text.substr(i + 1);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest[0] != '/') return scheme;  // opaque
  if (rest.size() >= 2 && rest[1] == '/') {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    std::string_view path;
    if (slash != std::string_view::npos) {
      path = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (!valid_authority(authority)) return {};
    rest = path;
  }
  if (!valid_escapes(rest)) return {};
  return scheme;
}

}  // namespace

std::string urlScheme(std::string_view text) { return request_uri_scheme(text); }

bool isAbsoluteURL(std::string_view text) { return !request_uri_scheme(text).empty(); }

bool isSoundURL(std::string_view text) {
  if (text.starts_with("/kiosk/assets/")) return true;
  std::string scheme = request_uri_scheme(text);
  return scheme == "http" || scheme == "https";
}

void Normalize(Config& cfg) {
  cfg.KioskID = trimmed(cfg.KioskID);
  cfg.Name = trimmed(cfg.Name);
  cfg.FrameURL = trimmed(cfg.FrameURL);
  cfg.ManagementURL = trimmed(cfg.ManagementURL);
  cfg.ChromiumPath = trimmed(cfg.ChromiumPath);
  if (cfg.FrameURL.empty()) cfg.FrameURL = "about:blank";
  for (Content& c : cfg.Contents) {
    c.ID = trimmed(c.ID);
    c.Name = trimmed(c.Name);
    c.URL = trimmed(c.URL);
  }
  ruk::config::Sounds cleaned;
  for (const auto& [key, url] : cfg.Sounds) {
    if (key.empty()) {
      // The empty key is kept as it is, for Validate to refuse.
      cleaned.insert_or_assign(key, url);
      continue;
    }
    std::string k = trimmed(key);
    if (!k.empty()) cleaned.insert_or_assign(std::move(k), trimmed(url));
  }
  cfg.Sounds = std::move(cleaned);
}

Status Validate(const Config& cfg) {
  if (is_blank(cfg.KioskID)) return fail("kioskId is required");
  if (is_blank(cfg.FrameURL)) return fail("frameUrl is required");
  if (cfg.FrameURL != "about:blank" && !isAbsoluteURL(cfg.FrameURL)) {
    return fail("frameUrl must be an absolute URL or about:blank");
  }
  for (std::size_t i = 0; i < cfg.Contents.size(); ++i) {
    const Content& c = cfg.Contents[i];
    std::string index = std::to_string(i);
    if (is_blank(c.URL)) return fail("contents[" + index + "].url is required");
    if (!isAbsoluteURL(c.URL)) return fail("contents[" + index + "].url must be an absolute URL");
    if (c.DurationSeconds < 0) {
      return fail("contents[" + index + "].durationSeconds must be greater than or equal to 0");
    }
  }
  if (!cfg.ManagementURL.empty() && !isAbsoluteURL(cfg.ManagementURL)) {
    return fail("managementUrl must be an absolute URL");
  }
  for (const auto& [key, url] : cfg.Sounds) {
    if (is_blank(key)) return fail("sound key is required");
    if (!isSoundURL(url)) {
      return fail("sounds[" + quote(key) + "] must be an absolute http/https URL or a /kiosk/assets/ path");
    }
  }
  return {};
}

std::vector<Content> ActiveContents(const Config& cfg) {
  std::vector<Content> active;
  for (const Content& c : cfg.Contents) {
    if (c.Enabled && !is_blank(c.URL)) active.push_back(c);
  }
  if (active.empty() && !cfg.FrameURL.empty() && cfg.FrameURL != "about:blank") {
    active.push_back(Content{"legacy-frame-url", "Frame URL", cfg.FrameURL, 0, true, true});
  }
  return active;
}

}  // namespace ruk::config
