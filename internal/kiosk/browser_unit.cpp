#include "internal/kiosk/browser_unit.hpp"

#include <chrono>
#include <string>
#include <vector>

#include "internal/common/log.hpp"
#include "internal/platform/systemctl.hpp"

namespace ruk::kiosk {

namespace {
constexpr auto browserRestartLimit = std::chrono::seconds(10);
}

boost::asio::awaitable<Status> restartBrowserUnit() {
  // Named, not a temporary inside the co_await (GCC 12 destroys those twice).
  std::vector<std::string> args{"restart", std::string(browserUnit)};
  auto st = co_await platform::systemctl(args, browserRestartLimit);
  if (!st) log_line("browser restart failed: " + st.error().text());
  co_return st;
}

}  // namespace ruk::kiosk
