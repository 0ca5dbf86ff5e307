/*
 * Requests are first brought to one canonical path by redirect, and only a path already in that
 * form reaches a handler. Exact patterns win over subtree ones, which end in a slash.
 */
#include "internal/server/router.hpp"

#include "internal/common/path.hpp"
#include "internal/server/api.hpp"

namespace ruk::server {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string cleaned = clean_path(rooted);
  // The slash is kept because it tells a subtree from an exact path; the root is left alone so it
  // does not become "//".
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void Router::handle(std::string pattern, Handler handler) {
  if (!pattern.empty() && pattern.back() == '/') {
    subtree_.insert_or_assign(std::move(pattern), std::move(handler));
  } else {
    exact_.insert_or_assign(std::move(pattern), std::move(handler));
  }
}

const Handler* Router::find(std::string_view path) const {
  std::string key(path);
  if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
  // Longest subtree pattern first: cut the path back to each slash in turn.
  for (std::size_t end = key.size(); end > 0;) {
    std::size_t slash = key.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    // "/a/b/c" tries "/a/b/", "/a/" and then "/".
    key.resize(slash + 1);
    if (auto it = subtree_.find(key); it != subtree_.end()) return &it->second;
    end = slash;
  }
  return nullptr;
}

asio::awaitable<void> Router::serve(Exchange& ex) const {
  const Request& req = ex.request;
  std::string cleaned = cleanPath(req.path);
  std::string query = req.raw_query.empty() ? std::string() : "?" + req.raw_query;

  // With only "/docs/" registered, "/docs" is redirected there, query included; an exact "/docs"
  // would prevent that.
  if (!exact_.contains(cleaned) && subtree_.contains(cleaned + "/")) {
    writeRedirect(ex, escape_path(cleaned + "/") + query, 301);
    co_return;
  }
  if (cleaned != req.path) {
    writeRedirect(ex, escape_path(cleaned) + query, 301);
    co_return;
  }
  if (const Handler* h = find(req.path)) {
    co_await (*h)(ex);
    co_return;
  }
  writeNotFound(ex.reply);
}

}  // namespace ruk::server
