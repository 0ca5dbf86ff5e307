#pragma once
// The service's HTTP side: the Server object, its route table and core handlers.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/platform/netif.hpp"
#include "internal/updater/updater.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

// One queued event: its name and its data as compact JSON text.
struct sseMessage {
  std::string event;
  std::string data;
};

// The event queue of one open stream (room for exactly one message).
struct Subscriber;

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

// How the device is reached; the JSON keys are the field names.
struct bootstrapInfo {
  std::string IPAddress;
  std::string AdminURL;
  std::string Version;
};

using InterfaceSource = std::function<Result<std::vector<platform::NetInterface>>()>;

// The first IPv4 address of an interface that is up and not loopback, 127.0.0.0/8
// skipped; empty when there is none. Asked anew on every call.
std::string currentIPv4(const InterfaceSource& source = {});
std::string adminURLFromManagementURL(std::string_view managementURL);
std::string bootstrapHTML(const bootstrapInfo& info);
std::string bootstrapJSON(const bootstrapInfo& info);

// Web file handlers shared by the file routes.
Result<http::Handler> webUIFileServer();
std::string defaultWebUIDebugFolder();
http::Handler serveFavicon(http::Handler ui);
http::Handler serveAdmin(http::Handler ui);
http::Handler serveAssets(http::Handler files);
asio::awaitable<void> serveKioskView(const http::Handler& ui, http::Exchange& ex);

bool isAllowedContentURL(std::string_view text);
bool isAllowedSoundURL(std::string_view text);

class Server {
 public:
  Server(config::Store& store, std::string version) : store_(store), version_(std::move(version)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static std::unique_ptr<Server> New(config::Store& store, std::string version);

  void SetUpdater(updater::Updater u) { updater_ = std::make_shared<const updater::Updater>(std::move(u)); }
  void SetAssetDir(std::string_view dir);
  void SetChromiumArgsPath(std::string_view path);
  // Host names the listener answers to besides IP literals and localhost; empty: any.
  void SetAllowedHosts(std::vector<std::string> hosts) { allowedHosts_ = std::move(hosts); }

  // The request handler for the listener: the router behind the request guards,
  // wrapped by withSecurityHeaders.
  // Fails only when the web files cannot be opened.
  Result<http::Handler> Routes();

  const std::string& assetDir() const { return assetDir_; }
  const std::string& chromiumArgsPath() const { return chromiumArgsPath_; }

  // Writes the browser's arguments file from the current configuration.
  Status SyncChromiumArgs();
  Status writeChromiumArgs(const config::Config& cfg);

  // Event stream registry. Publishing never waits: a message is dropped for a
  // subscriber whose queue is full. Called on the event loop's thread only.
  void subscribe(Subscriber& s);
  void unsubscribe(Subscriber& s);
  void publishMessage(const sseMessage& msg);
  void publish(const config::Config& cfg);
  // The command {"type": type}.
  void publishCommand(std::string_view type);
  // A command object already encoded as compact JSON.
  void publishCommandJSON(std::string json);
  std::size_t subscriberCount() const;

  // Display commands as compact JSON, or the refusal.
  Result<std::string> openCommand(const openRequest& req) const;
  Result<std::string> soundCommand(const soundRequest& req) const;

  bootstrapInfo makeBootstrapInfo(const http::Request& req) const;
  // Replaces the system's interface list (tests).
  void SetInterfaceSource(InterfaceSource source) { interfaces_ = std::move(source); }

 private:
  asio::awaitable<void> handleHealth(http::Exchange& ex);
  asio::awaitable<void> handleVersion(http::Exchange& ex);
  asio::awaitable<void> handleRoot(http::Exchange& ex);
  asio::awaitable<void> handleEvents(http::Exchange& ex);
  asio::awaitable<void> handleConfig(http::Exchange& ex);
  asio::awaitable<void> saveConfig(http::Exchange& ex);
  void restartBrowser(asio::any_io_executor ex);
  void publishOrRefuse(http::Exchange& ex, Result<std::string> cmd);
  asio::awaitable<void> handleDisplayInfo(http::Exchange& ex);
  asio::awaitable<void> handleDisplayOpen(http::Exchange& ex);
  asio::awaitable<void> handleDisplayRefresh(http::Exchange& ex);
  asio::awaitable<void> handleDisplayVictory(http::Exchange& ex);
  asio::awaitable<void> handleDisplaySound(http::Exchange& ex);
  asio::awaitable<void> handleBootstrap(http::Exchange& ex);
  asio::awaitable<void> handleAdminQR(http::Exchange& ex);
  asio::awaitable<void> handleUpdate(http::Exchange& ex);
  asio::awaitable<void> handleView(const http::Handler& ui, http::Exchange& ex);

  std::shared_ptr<const updater::Updater> updater_;

  InterfaceSource interfaces_;

  mutable std::mutex mu_;
  std::unordered_set<Subscriber*> subscribers_;
  // Saves run one at a time off the event loop (the file is flushed to storage).
  std::shared_ptr<void> saver_;

  config::Store& store_;
  std::string version_;
  std::string assetDir_;
  std::string chromiumArgsPath_;
  std::vector<std::string> allowedHosts_;
  std::shared_ptr<http::Router> router_;
};

// Compact JSON of a configuration, as events and replies carry it.
std::string mustJSON(const config::Config& cfg);

// Whether the browser's argument list changed: lengths differ, or an entry differs
// once trimmed.
bool chromiumArgsChanged(const std::vector<std::string>& previous, const std::vector<std::string>& next);

// The arguments file's content: trimmed entries, empty ones dropped, a line feed after each.
std::string chromiumArgsFileContent(const std::vector<std::string>& args);

}  // namespace ruk::kiosk
