#pragma once
// The configuration API (GET, PUT and POST /api/config) and the browser's arguments
// file, with the browser restart when a save changes the arguments.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/counter.hpp"
#include "internal/kiosk/events.hpp"

namespace ruk::kiosk {

class ConfigAPI {
 public:
  ConfigAPI(config::Store& store, EventHub& hub);
  ~ConfigAPI();
  ConfigAPI(const ConfigAPI&) = delete;
  ConfigAPI& operator=(const ConfigAPI&) = delete;

  // The arguments file ("" writes none); set before the routes serve.
  void SetArgsPath(std::string_view path);
  void registerRoutes(http::Router& router);
  // Called on the event loop after each stored configuration, once it is published.
  void SetSaveObserver(std::function<void()> observer) { saveObserver_ = std::move(observer); }

  // Writes the browser's arguments file from the current configuration, after removing
  // what writes cut short by a crash left behind. Once, at start.
  Status SyncChromiumArgs();
  Status writeChromiumArgs(const config::Config& cfg);

  // Saves by outcome (stored; refused as invalid input; could not be stored), and the
  // browser restarts a changed argument list started, and those that failed.
  struct Counts {
    Counter saved, rejected, failed;
    Counter restarts, restartFailures;
  };
  const Counts& counts() const { return counts_; }

 private:
  struct Saver;

  asio::awaitable<void> handleConfig(http::Exchange& ex);
  asio::awaitable<void> saveConfig(http::Exchange& ex);
  void restartBrowser(asio::any_io_executor ex);

  config::Store& store_;
  EventHub& hub_;
  std::string argsPath_;
  // Saves run one at a time off the event loop (the file is flushed to storage).
  std::unique_ptr<Saver> saver_;
  Counts counts_;
  std::function<void()> saveObserver_;
};

// Whether the browser's argument list changed: lengths differ, or an entry differs
// once trimmed.
bool chromiumArgsChanged(const std::vector<std::string>& previous, const std::vector<std::string>& next);

// The arguments file's content: trimmed entries, empty ones dropped, a line feed after each.
std::string chromiumArgsFileContent(const std::vector<std::string>& args);

}  // namespace ruk::kiosk
