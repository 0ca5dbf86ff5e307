#pragma once
// The service's HTTP side: the Server object, its route table and core handlers.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/server/http.hpp"
#include "internal/server/router.hpp"

namespace ruk::server {

// One queued event: its name and its data as compact JSON text.
struct sseMessage {
  std::string event;
  std::string data;
};

// The event queue of one open stream (room for exactly one message).
struct Subscriber;

class Server {
 public:
  Server(config::Store& store, std::string version) : store_(store), version_(std::move(version)) {}
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  static std::unique_ptr<Server> New(config::Store& store, std::string version);

  void SetAssetDir(std::string_view dir);
  void SetChromiumArgsPath(std::string_view path);

  // The request handler for the listener: the router wrapped by withSecurityHeaders.
  Handler Routes();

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

 private:
  asio::awaitable<void> handleHealth(Exchange& ex);
  asio::awaitable<void> handleVersion(Exchange& ex);
  asio::awaitable<void> handleRoot(Exchange& ex);
  asio::awaitable<void> handleEvents(Exchange& ex);
  asio::awaitable<void> handleConfig(Exchange& ex);
  asio::awaitable<void> saveConfig(Exchange& ex);
  void restartBrowser(asio::any_io_executor ex);

  mutable std::mutex mu_;
  std::unordered_set<Subscriber*> subscribers_;
  // Saves run one at a time off the event loop (the file is flushed to storage).
  std::shared_ptr<void> saver_;

  config::Store& store_;
  std::string version_;
  std::string assetDir_;
  std::string chromiumArgsPath_;
  std::shared_ptr<Router> router_;
};

// Adds X-Content-Type-Options and Referrer-Policy to every reply, then calls next.
Handler withSecurityHeaders(Handler next);

// Compact JSON of a configuration, as events and replies carry it.
std::string mustJSON(const config::Config& cfg);

// Whether the browser's argument list changed: lengths differ, or an entry differs
// once trimmed.
bool chromiumArgsChanged(const std::vector<std::string>& previous, const std::vector<std::string>& next);

// The arguments file's content: trimmed entries, empty ones dropped, a line feed after each.
std::string chromiumArgsFileContent(const std::vector<std::string>& args);

}  // namespace ruk::server
