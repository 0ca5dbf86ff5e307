#include "internal/http/codec.hpp"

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
    if (end == std::string_view::npos || end + 1 != i) return whole();
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return whole();
  }
  if (hostport.substr(j).find('[') != std::string_view::npos) return whole();
  if (hostport.substr(k).find(']') != std::string_view::npos) return whole();
  // Brackets stay around an IPv6 literal so the admin address built from it is valid.
  if (bracketed) return std::string(hostport.substr(0, host.size() + 2));
  return std::string(host);
}

}  // namespace ruk::http
