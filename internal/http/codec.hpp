#pragma once
// HTTP and URL primitives shared by the listener, the router, the file handler and the
// request guards: header value trimming, percent decoding and encoding of paths, hosts.

#include <optional>
#include <string>
#include <string_view>

namespace ruk::http {

// The host of a Host header value without its port, trimmed; an IPv6 literal keeps its
// brackets. A value that does not split cleanly is returned whole.
std::string requestHostWithoutPort(std::string_view hostport);

// s without the blanks (space, tab, CR, LF) at either end, as around list elements.
std::string_view trimOWS(std::string_view s);

// Decodes %XX escapes into out; false (out unspecified) on a truncated or non-hex escape.
bool unescape_path(std::string_view in, std::string& out);

// The path escaped for use in a URL (what a redirect's Location carries).
std::string escape_path(std::string_view path);

bool isHexDigit(char c);

// Form decoding of a query component: "+" is a blank, %XX escapes decoded; false on a
// truncated or non-hex escape.
bool queryUnescape(std::string_view in, std::string& out);
// Form encoding of a query component onto out: unreserved characters kept, blank as "+".
void queryEscape(std::string& out, std::string_view s);

// The user and password of an "Authorization: Basic ..." value (scheme without regard to
// letter case, standard base64 with or without padding, split at the first colon);
// nullopt for another scheme or a malformed value.
struct BasicCredentials {
  std::string user;
  std::string password;
};
std::optional<BasicCredentials> parseBasicAuthorization(std::string_view value);

// The standard reason phrase of a status code ("Not Found"); empty for a code it does not know.
std::string_view reasonPhrase(int status);

}  // namespace ruk::http
