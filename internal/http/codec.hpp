#pragma once
// HTTP and URL primitives shared by the listener, the file handler, the reply helpers
// and the request guards.

#include <string>
#include <string_view>

namespace ruk::http {

// The host of a Host header value without its port, trimmed; an IPv6 literal keeps its
// brackets. A value that does not split cleanly is returned whole.
std::string requestHostWithoutPort(std::string_view hostport);

}  // namespace ruk::http
