#pragma once
// The HTTP/1.1 listener: one coroutine per connection on one io_context, a 5-second
// limit on reading a request's header section, no limit on bodies, writes or idle
// keep-alive connections, and a graceful shutdown with a deadline.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "internal/common/error.hpp"
#include "internal/http/exchange.hpp"

namespace ruk::http {

struct HttpOptions {
  std::chrono::steady_clock::duration header_timeout = std::chrono::seconds(5);
  std::size_t max_header_bytes = 64 * 1024;
  std::size_t max_body_bytes = 1024 * 1024;
};

class HttpServer {
 public:
  HttpServer(asio::io_context& io, Handler handler, HttpOptions options = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens on "host:port" (empty host: every interface; empty address: port 80).
  Status listen(const std::string& address);
  // The bound port (useful with port 0).
  std::uint16_t port() const;
  // Starts accepting. on_error is called once if accepting fails for good.
  void start(std::function<void(const Error&)> on_error);
  // Stops accepting, closes idle connections and waits for requests in progress,
  // up to the deadline; then fails with "context deadline exceeded".
  asio::awaitable<Status> shutdown(std::chrono::steady_clock::duration deadline);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ruk::http
