#pragma once
// An exchange without a connection, for calling handlers directly: it records what a
// stream writes and keeps the "client gone" callback so the caller can end a stream.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "internal/http/exchange.hpp"

namespace ruk::fuzz {

class FakeExchange final : public http::Exchange {
 public:
  explicit FakeExchange(bool streams = false) : streams_(streams) {}

  bool can_stream() const override { return streams_; }
  boost::asio::awaitable<bool> start_stream() override {
    started = true;
    co_return true;
  }
  boost::asio::awaitable<bool> write_part(std::string_view data) override {
    parts.emplace_back(data);
    co_return true;
  }
  void watch_client_gone(std::function<void()> on_gone) override { gone = std::move(on_gone); }

  bool started = false;
  std::vector<std::string> parts;
  std::function<void()> gone;

 private:
  bool streams_;
};

// Starts handler(ex) on io; an exception leaving the handler is a failed property.
inline void spawn(boost::asio::io_context& io, const http::Handler& handler, http::Exchange& ex) {
  boost::asio::co_spawn(io, handler(ex), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      property_failed("a handler threw", x.what());
    } catch (...) {
      property_failed("a handler threw");
    }
  });
}

inline void set_request(http::Request& r, std::string method, std::string path, std::string body = {}) {
  r.method = std::move(method);
  r.target = r.raw_path = r.path = std::move(path);
  r.body = std::move(body);
  r.headers.add("Host", "127.0.0.1");
}

}  // namespace ruk::fuzz
