#pragma once
// Routes requests by path: exact patterns and subtree patterns (ending in "/"),
// the longest match winning; unclean paths and subtree roots without their slash
// are redirected (301) before any handler runs.

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/http/exchange.hpp"

namespace ruk::http {

class Router {
 public:
  void handle(std::string pattern, Handler handler);
  // Not a coroutine itself: it returns the matched handler's awaitable.
  // Sets ex.route to the index of the pattern whose handler takes the request.
  asio::awaitable<void> serve(Exchange& ex) const;
  // Every pattern in the order first registered: Exchange::route indexes this.
  const std::vector<std::string>& patterns() const { return patterns_; }

 private:
  struct Route {
    Handler handler;
    int index;
  };
  const Route* find(std::string_view path) const;

  std::vector<std::string> patterns_;
  std::unordered_map<std::string, Route> exact_;
  std::unordered_map<std::string, Route> subtree_;
};

// The cleaned form of a request path: rooted, no repeated slashes, no "." or ".."
// elements, a trailing slash kept.
std::string cleanPath(std::string_view path);

}  // namespace ruk::http
