#pragma once
// The HTTP/1.1 listener: one coroutine per connection on one io_context, a 5-second
// limit on reading a request's header section, no limit on bodies, writes or idle
// keep-alive connections, and a graceful shutdown with a deadline. What clients can
// make it hold is bounded instead: request bodies in memory across all connections,
// and connections per client address.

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
  // Bytes of request bodies held in memory across all connections: a body that would
  // pass it is answered 503 before it is read further. At least max_body_bytes, so
  // that any single request fits.
  std::size_t max_body_memory = 16 * 1024 * 1024;
  // Connections one client address may hold; past it a new one is closed at once,
  // with nothing read. 0: no limit. 127.0.0.1 and ::1 (the device itself) have none.
  std::size_t max_connections_per_address = 128;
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
