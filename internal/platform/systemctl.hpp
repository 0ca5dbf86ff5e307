#pragma once
// Asking the service manager for something: systemctl, found on PATH, with an
// argument vector.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::platform {

// Runs systemctl with args and waits up to limit without blocking the event loop; it
// is killed at the limit or when the waiting coroutine is cancelled. Errors read as
// the look-up's (`exec: "systemctl": executable file not found in $PATH`), the
// start's, "exit status N" or "signal: killed".
boost::asio::awaitable<Status> systemctl(std::vector<std::string> args, std::chrono::steady_clock::duration limit);

// Starts systemctl with args and does not wait for it (it is reaped when it ends).
// For callers off the event loop whose own process the call may end.
Status systemctl_unwaited(const std::vector<std::string>& args);

}  // namespace ruk::platform
