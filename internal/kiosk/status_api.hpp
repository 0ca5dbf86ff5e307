#pragma once
// GET /api/status: the version, the uptime, the display watchdog's view of the display
// page, the screen's state and the last update's, for the settings page and for operators.

#include <chrono>
#include <string>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class DisplayWatchdog;
class ScreenControl;
class UpdateAPI;

class StatusAPI {
 public:
  StatusAPI(std::string_view version, const DisplayWatchdog& watchdog, const ScreenControl& screen,
            const UpdateAPI& update)
      : version_(version),
        watchdog_(watchdog),
        screen_(screen),
        update_(update),
        started_(std::chrono::steady_clock::now()) {}

  void registerRoutes(http::Router& router);
  // {"version":...,"uptimeSeconds":...,"display":{"state":...,"lastHeartbeatSecondsAgo":...,
  // "showing":...,"restarts":...},"screen":{"state":...,"reason":...,"nextChange":...},
  // "update":{"state":...,"version":...,"previous":...,"previousKept":...}}
  std::string render() const;

 private:
  asio::awaitable<void> handleStatus(http::Exchange& ex);

  std::string version_;
  const DisplayWatchdog& watchdog_;
  const ScreenControl& screen_;
  const UpdateAPI& update_;
  std::chrono::steady_clock::time_point started_;
};

}  // namespace ruk::kiosk
