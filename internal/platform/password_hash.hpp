#pragma once
// Password hashes in the system's crypt format (yescrypt), through the system's libcrypt.
// The library is loaded on first use: a kiosk without an admin password never maps it.

#include <string>
#include <string_view>

#include "internal/common/error.hpp"

namespace ruk::platform {

// A new salted yescrypt hash of password, e.g. "$y$j9T$...".
Result<std::string> hashPassword(std::string_view password);

// Whether password hashes to hash; the two hashes are compared in constant time. False
// when hash is malformed or the library cannot be loaded (err, when given, says why).
bool passwordMatches(std::string_view password, const std::string& hash, Error* err = nullptr);

}  // namespace ruk::platform
