#pragma once
// Display commands (POST /api/display/info, open, refresh, victory, sound): checked,
// turned into command objects and published to every open event stream.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/events.hpp"

namespace ruk::kiosk {

// Body of POST /api/display/open.
struct openRequest {
  std::string ID;
  std::string Name;
  std::string URL;
  std::int32_t DurationSeconds = 0;
  bool Persist = false;
};

// Body of POST /api/display/sound.
struct soundRequest {
  std::string Sound;
  std::string URL;
};

bool isAllowedContentURL(std::string_view text);
bool isAllowedSoundURL(std::string_view text);

class DisplayCommands {
 public:
  DisplayCommands(const config::Store& store, EventHub& hub) : store_(store), hub_(hub) {}

  void registerRoutes(http::Router& router);

  // Display commands as compact JSON, or the refusal.
  Result<std::string> openCommand(const openRequest& req) const;
  Result<std::string> soundCommand(const soundRequest& req) const;

 private:
  void publishOrRefuse(http::Exchange& ex, Result<std::string> cmd);
  asio::awaitable<void> handleDisplayInfo(http::Exchange& ex);
  asio::awaitable<void> handleDisplayOpen(http::Exchange& ex);
  asio::awaitable<void> handleDisplayRefresh(http::Exchange& ex);
  asio::awaitable<void> handleDisplayVictory(http::Exchange& ex);
  asio::awaitable<void> handleDisplaySound(http::Exchange& ex);

  const config::Store& store_;
  EventHub& hub_;
};

}  // namespace ruk::kiosk
