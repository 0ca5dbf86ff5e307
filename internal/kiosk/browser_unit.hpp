#pragma once
// Restarting the browser unit, the one way every feature does it (a changed argument
// list, the display watchdog): systemctl restart with a 10 s limit, a failure logged.

#include <boost/asio/awaitable.hpp>

#include "internal/common/error.hpp"

namespace ruk::kiosk {

inline constexpr std::string_view browserUnit = "ruk-kiosk-browser.service";

// Runs `systemctl restart ruk-kiosk-browser.service` off the event loop, killed after
// 10 s; a failure is logged as "browser restart failed: <reason>" and returned.
boost::asio::awaitable<Status> restartBrowserUnit();

}  // namespace ruk::kiosk
