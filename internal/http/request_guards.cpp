/*
 * Wraps a handler in two checks, one on the Host header and one on the Origin of a PUT or POST.
 * The allowed names are parsed into lower case without a final dot, and the host of a request is
 * brought to the same form, so plain string equality decides. A refused request gets its reply
 * written at once and an awaitable with nothing left to do; an accepted one gets the awaitable of
 * the wrapped handler.
 */
#include "internal/http/request_guards.hpp"

#include <arpa/inet.h>

#include "internal/common/text.hpp"
#include "internal/http/codec.hpp"
#include "internal/http/reply.hpp"

namespace ruk::http {

namespace {

// The host part of a Host value in lower case, without port, brackets or final dot.
std::string bare_host(std::string_view hostport) {
  std::string host = ascii_lower(requestHostWithoutPort(hostport));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // One dot goes, just as parseAllowedHosts removes one, so both sides of the comparison in
  // hostAllowed agree.
  if (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

bool is_ip_literal(const std::string& host) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; the parsed value itself is
  // not used.
  unsigned char addr[16];
  return ::inet_pton(AF_INET, host.c_str(), addr) == 1 || ::inet_pton(AF_INET6, host.c_str(), addr) == 1;
}

// "host:80" and "host" name the same origin.
std::string_view without_default_port(std::string_view hostport) {
  // "kiosk:8080" keeps its port, since its last three characters are "080".
  if (hostport.ends_with(":80")) hostport.remove_suffix(3);
  return hostport;
}

asio::awaitable<void> answered() { co_return; }

}  // namespace

std::vector<std::string> parseAllowedHosts(std::string_view list) {
  std::vector<std::string> hosts;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string name = ascii_lower(trimmed(list.substr(0, comma)));
    if (!name.empty() && name.back() == '.') name.pop_back();
    if (!name.empty()) hosts.push_back(std::move(name));
    // Leaving here matters: npos + 1 wraps to 0, so the last entry would be parsed forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return hosts;
}

bool hostAllowed(std::string_view hostHeader, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string host = bare_host(hostHeader);
  if (host == "localhost" || is_ip_literal(host)) return true;
  for (const std::string& name : allowed) {
    if (name == host) return true;
  }
  return false;
}

bool sameOrigin(std::string_view origin, std::string_view hostHeader) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !ascii_iequals(origin.substr(0, scheme.size()), scheme)) return false;
  std::string_view host = trim_space(hostHeader);
  if (host.empty()) return false;
  return ascii_iequals(without_default_port(origin.substr(scheme.size())), without_default_port(host));
}

Handler withRequestGuards(std::vector<std::string> allowedHosts, Handler next) {
  // Not a coroutine itself: an accepted request costs no extra frame.
  return [allowed = std::move(allowedHosts), next = std::move(next)](Exchange& ex) {
    const std::string* host = ex.request.headers.get("Host");
    if (host && !hostAllowed(*host, allowed)) {
      writeError(ex.reply, 421, "unknown host");
      return answered();
    }
    const std::string& method = ex.request.method;
    if (method == "PUT" || method == "POST") {
      const std::string* origin = ex.request.headers.get("Origin");
      // A write that names an origin but has no Host is refused, because an empty host matches no
      // origin.
      if (origin && !sameOrigin(*origin, host ? std::string_view(*host) : std::string_view())) {
        writeError(ex.reply, 403, "cross-origin request refused");
        return answered();
      }
    }
    return next(ex);
  };
}

}  // namespace ruk::http
