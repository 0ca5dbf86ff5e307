#pragma once
// The service's HTTP side: Server owns the event hub and the features, and composes
// their routes with the core ones (health, version, root) behind the request guards.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/kiosk/admin_auth.hpp"
#include "internal/kiosk/bootstrap.hpp"
#include "internal/kiosk/config_api.hpp"
#include "internal/kiosk/display_commands.hpp"
#include "internal/kiosk/display_watchdog.hpp"
#include "internal/kiosk/events.hpp"
#include "internal/kiosk/metrics.hpp"
#include "internal/kiosk/status_api.hpp"
#include "internal/kiosk/screen.hpp"
#include "internal/kiosk/update_api.hpp"
#include "internal/kiosk/update_trial.hpp"
#include "internal/kiosk/web_routes.hpp"
#include "internal/updater/updater.hpp"

namespace ruk::kiosk {

class Server {
 public:
  Server(config::Store& store, std::string version);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static std::unique_ptr<Server> New(config::Store& store, std::string version);

  // Settings, before Routes().
  // The display watchdog tells the check whether the page was alive before an install.
  void SetUpdater(updater::Updater u) {
    u.DisplayAlive = [this] { return watchdog_.aliveNow(); };
    updater_ = u;
    update_.SetUpdater(std::move(u));
  }
  const updater::Updater& updaterSettings() const { return updater_; }
  void SetAssetDir(std::string_view dir) { assetDir_ = dir; }
  void SetChromiumArgsPath(std::string_view path) { configAPI_.SetArgsPath(path); }
  // Host names the listener answers to besides IP literals and localhost; empty: any.
  void SetAllowedHosts(std::vector<std::string> hosts) { allowedHosts_ = std::move(hosts); }
  // The admin password's file and limits; protection is on while the file exists.
  void SetAdminAuth(AdminAuth::Options options) { authOptions_ = std::move(options); }
  // The display watchdog's W in seconds (0: off).
  void SetDisplayWatchdog(std::chrono::seconds w) { watchdog_.SetPeriod(w); }
  // Starts the display watchdog on the event loop; after Routes().
  void StartDisplayWatchdog(boost::asio::any_io_executor ex) { watchdog_.Start(std::move(ex)); }
  // Starts the trial of a freshly installed build, if this is one; once listening.
  void StartUpdateTrial(boost::asio::any_io_executor ex, std::chrono::seconds confirmAfter);
  // The schedule file and the screen commands.
  void SetScreenOptions(ScreenControl::Options options) { screen_.SetOptions(std::move(options)); }
  // Replaces the system's interface list (tests).
  void SetInterfaceSource(InterfaceSource source) { bootstrap_.SetInterfaceSource(std::move(source)); }

  // The request handler for the listener: the router behind the admin password and the request guards,
  // wrapped by withSecurityHeaders, each finished exchange counted for /metrics.
  // Fails only when the web files cannot be opened.
  Result<http::Handler> Routes();

  // Serves a request made inside the process (the fleet bridge) by the routes alone:
  // the host and origin guards are for network clients, and it is not counted as an
  // HTTP request. Valid after Routes().
  http::Handler LocalHandler();
  // Called on the event loop after each stored configuration.
  void SetConfigSaveObserver(std::function<void()> observer) { configAPI_.SetSaveObserver(std::move(observer)); }

  // Where an update check that runs outside the API (the one at start) is counted.
  std::shared_ptr<UpdateAPI::Counts> updateCheckCounts() const { return update_.sharedCounts(); }

  // Writes the browser's arguments file from the current configuration.
  Status SyncChromiumArgs() { return configAPI_.SyncChromiumArgs(); }

  // Reads the schedule and sets the screen's state; on the event loop, before it runs.
  void StartScreen(asio::any_io_executor ex) { screen_.Start(std::move(ex)); }
  ScreenControl& screen() { return screen_; }

  EventHub& hub() { return hub_; }
  const DisplayCommands& display() const { return display_; }

 private:
  asio::awaitable<void> handleHealth(http::Exchange& ex);
  asio::awaitable<void> handleVersion(http::Exchange& ex);
  asio::awaitable<void> handleRoot(http::Exchange& ex);
  asio::awaitable<void> serveCounted(http::Exchange& ex);

  config::Store& store_;
  std::string version_;
  std::string assetDir_;
  std::vector<std::string> allowedHosts_;
  AdminAuth::Options authOptions_;
  std::unique_ptr<AdminAuth> auth_;
  EventHub hub_;
  EventStream events_;
  ConfigAPI configAPI_;
  DisplayCommands display_;
  DisplayWatchdog watchdog_;
  StatusAPI status_;
  Bootstrap bootstrap_;
  UpdateAPI update_;
  updater::Updater updater_;
  UpdateTrial trial_;
  ScreenControl screen_;
  std::unique_ptr<WebRoutes> web_;
  std::unique_ptr<http::Router> router_;
  Metrics metrics_;
  http::Handler guarded_;
};

}  // namespace ruk::kiosk
