#pragma once
// The service's HTTP side: the Server object, its route table and core handlers.

#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/server/http.hpp"
#include "internal/server/router.hpp"

namespace ruk::server {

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

 private:
  asio::awaitable<void> handleHealth(Exchange& ex);
  asio::awaitable<void> handleVersion(Exchange& ex);
  asio::awaitable<void> handleRoot(Exchange& ex);

  config::Store& store_;
  std::string version_;
  std::string assetDir_;
  std::string chromiumArgsPath_;
  std::shared_ptr<Router> router_;
};

// Adds X-Content-Type-Options and Referrer-Policy to every reply, then calls next.
Handler withSecurityHeaders(Handler next);

}  // namespace ruk::server
