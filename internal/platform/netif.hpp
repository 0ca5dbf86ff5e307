#pragma once
// The device's network interfaces as the system lists them.

#include <functional>
#include <string>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::platform {

// A network interface; addresses are 4 or 16 bytes.
struct NetInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<std::vector<unsigned char>> addresses;
};

// Interfaces in the system's order (by index), each with its addresses in order.
Result<std::vector<NetInterface>> systemInterfaces();

}  // namespace ruk::platform
