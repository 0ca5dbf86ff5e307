/*
 * Merges two system lists into one: if_nameindex sets the order, getifaddrs supplies flags and
 * addresses. getifaddrs gives an entry per address, so one interface can come up several times,
 * and find leads each entry to the same element by name. Addresses are kept as raw bytes in
 * network order, 4 for IPv4 and 16 for IPv6.
 */
#include "internal/platform/netif.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace ruk::platform {

Result<std::vector<NetInterface>> systemInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return fail(Error::from_errno("route", "ip+net", errno));
  std::vector<NetInterface> out;
  // Interfaces in the system's order (by index), each with its addresses in order.
  if (struct if_nameindex* names = ::if_nameindex()) {
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) out.push_back(NetInterface{n->if_name, false, false, {}});
    ::if_freenameindex(names);
  }
  // Appends a name the index list did not have. The reference lasts only until the next push_back,
  // so it is fetched anew for each entry.
  auto find = [&](const char* name) -> NetInterface& {
    for (NetInterface& i : out) {
      if (i.name == name) return i;
    }
    out.push_back(NetInterface{name, false, false, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface& itf = find(a->ifa_name);
    itf.up = (a->ifa_flags & IFF_UP) != 0;
    itf.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    // After the flags, so an interface without addresses still reports its state.
    if (!a->ifa_addr || !a->ifa_netmask) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
      itf.addresses.emplace_back(b, b + 4);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&in6->sin6_addr);
      itf.addresses.emplace_back(b, b + 16);
    }
  }
  ::freeifaddrs(list);
  return out;
}

}  // namespace ruk::platform
