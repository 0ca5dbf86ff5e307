#pragma once
// Routes requests by path: exact patterns and subtree patterns (ending in "/"),
// the longest match winning; unclean paths and subtree roots without their slash
// are redirected (301) before any handler runs.

#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/http/exchange.hpp"

namespace ruk::http {

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // Not a coroutine itself: it returns the matched handler's awaitable.
  asio::awaitable<void> serve(Exchange& ex) const;

 private:
  const Handler* find(std::string_view path) const;

  std::unordered_map<std::string, Handler> exact_;
  std::unordered_map<std::string, Handler> subtree_;
};

// The cleaned form of a request path: rooted, no repeated slashes, no "." or ".."
// elements, a trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace ruk::http
