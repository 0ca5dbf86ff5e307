#pragma once
// Checks a request passes before any route sees it: the host it names (against pages
// that rebind their own name to the device) and the origin of a write (against pages of
// other sites, a shown content among them, that post to the API).

#include <string>
#include <string_view>
#include <vector>

#include "internal/http/exchange.hpp"

namespace ruk::http {

// The host names of -allowed-hosts: comma-separated, blanks trimmed, empty entries
// dropped, lower case, a final dot removed.
std::vector<std::string> parseAllowedHosts(std::string_view list);

// Whether a Host header value may be served: any host when allowed is empty; otherwise
// an IP literal, "localhost" or one of the allowed names (ports are ignored).
bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed);

// Whether an Origin header value is the request's own origin: "http://" and the Host
// header, the port 80 written or not, names compared without regard to letter case.
bool sameOrigin(std::string_view origin, std::string_view hostHeader);

// Answers 421 {"error":"unknown host"} to a request whose Host is not allowed, and
// 403 {"error":"cross-origin request refused"} to a PUT or POST whose Origin is
// present and foreign; passes every other request to next.
Handler withRequestGuards(std::vector<std::string> allowedHosts, Handler next);

}  // namespace ruk::http
