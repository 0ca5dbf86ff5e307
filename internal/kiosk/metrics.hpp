#pragma once
// GET /metrics: the service's counters and the process figures in the Prometheus text
// exposition format (0.0.4), written by hand; the request counts it keeps itself.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/counter.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class EventHub;
class ConfigAPI;
class UpdateAPI;
class DisplayWatchdog;
class ScreenControl;

// Requests by route pattern and status code, in a table fixed once the routes are known,
// so counting one is an index computation and a relaxed add. Codes outside the known set
// count under their class ("4xx"); anything outside 100-599 under "other".
class RequestCounts {
 public:
  // The router's patterns; requests no pattern took count under "/" (the root pattern).
  void setRoutes(std::vector<std::string> patterns);
  void count(int route, int status) noexcept;
  // Appends one sample line per route and code counted at least once.
  void render(std::string& out, std::string_view name) const;

  // The label value for a status code as counted ("404", "4xx", "other").
  static std::string codeLabel(int status);

 private:
  std::vector<std::string> patterns_;
  std::size_t root_ = 0;
  std::unique_ptr<Counter[]> counts_;
};

class Metrics {
 public:
  Metrics(std::string version, const EventHub& hub, const ConfigAPI& config, const UpdateAPI& update,
          const DisplayWatchdog& watchdog)
      : version_(std::move(version)), hub_(hub), config_(config), update_(update), watchdog_(watchdog) {}

  // After every other route is registered, so the request table covers them all.
  void registerRoutes(http::Router& router);
  // Counts a finished exchange by the route that took it (Exchange::route) and its status.
  void countRequest(int route, int status) noexcept { requests_.count(route, status); }
  void SetScreen(const ScreenControl* screen) { screen_ = screen; }
  // The whole exposition text.
  std::string render() const;

 private:
  asio::awaitable<void> handleMetrics(http::Exchange& ex);

  std::string version_;
  const EventHub& hub_;
  const ConfigAPI& config_;
  const UpdateAPI& update_;
  const DisplayWatchdog& watchdog_;
  const ScreenControl* screen_ = nullptr;
  RequestCounts requests_;
};

// A label value with backslash, double quote and line feed escaped as the format asks.
std::string escapeLabelValue(std::string_view v);

}  // namespace ruk::kiosk
