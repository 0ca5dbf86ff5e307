/*
 * Keeps patterns in two hash tables, split by whether they end in a slash, and picks a handler for
 * each request path. A request is first checked for a redirect, then looked up among the exact
 * patterns, then among the subtrees, and gets a 404 if nothing matches.
 */
#include "internal/http/router.hpp"

#include "internal/common/path.hpp"
#include "internal/http/codec.hpp"
#include "internal/http/reply.hpp"

namespace ruk::http {

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p[0] != '/') rooted.push_back('/');
  rooted.append(p);
  std::string cleaned = clean_path(rooted);
  // Puts back the slash that cleaning drops: "/a/../b/" gives "/b/", while the root already is its
  // own slash.
  if (rooted.back() == '/' && cleaned != "/") cleaned.push_back('/');
  return cleaned;
}

void Router::handle(std::string pattern, Handler handler) {
  auto& table = !pattern.empty() && pattern.back() == '/' ? subtree_ : exact_;
  if (auto it = table.find(pattern); it != table.end()) {
    it->second.handler = std::move(handler);  // a pattern registered again keeps its index
    return;
  }
  // The index is read before the push, so it equals the position the pattern is about to take in
  // patterns_.
  Route route{std::move(handler), static_cast<int>(patterns_.size())};
  patterns_.push_back(pattern);
  table.emplace(std::move(pattern), std::move(route));
}

const Router::Route* Router::find(std::string_view path) const {
  std::string key(path);
  if (auto it = exact_.find(key); it != exact_.end()) return &it->second;
  // Longest subtree pattern first: cut the path back to each slash in turn.
  for (std::size_t end = key.size(); end > 0;) {
    // For "/a/b/c" this tries "/a/b/", "/a/" and "/"; a path that ends in a slash is tried whole
    // first.
    std::size_t slash = key.rfind('/', end - 1);
    if (slash == std::string::npos) break;
    key.resize(slash + 1);
    if (auto it = subtree_.find(key); it != subtree_.end()) return &it->second;
    end = slash;
  }
  return nullptr;
}

namespace {

asio::awaitable<void> done() { co_return; }

// Whether cleanPath would leave the path as it is, without building the cleaned copy.
bool is_clean(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    // Only whole elements count, so "/a/.b" is clean but "/a/." is not.
    if (rest.starts_with("/") || rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) {
      return false;
    }
  }
  return true;
}

}  // namespace

asio::awaitable<void> Router::serve(Exchange& ex) const {
  const Request& req = ex.request;
  // An empty string here means the path was already clean, since cleanPath gives at least "/".
  std::string cleaned = is_clean(req.path) ? std::string() : cleanPath(req.path);
  const std::string& path = cleaned.empty() ? req.path : cleaned;
  // An exact pattern wins: "/docs" is redirected to "/docs/" only when just the latter is
  // registered.
  bool to_subtree = !exact_.contains(path) && subtree_.contains(path + "/");
  if (!to_subtree && cleaned.empty()) {
    if (const Route* r = find(path)) {
      ex.route = r->index;
      return r->handler(ex);
    }
    writeNotFound(ex.reply);
    return done();
  }
  std::string query = req.raw_query.empty() ? std::string() : "?" + req.raw_query;
  // One redirect covers both repairs, so "//docs" can go straight to "/docs/". An unclean path is
  // redirected even if no pattern matches it.
  writeRedirect(ex, escape_path(to_subtree ? path + "/" : path) + query, 301);
  return done();
}

}  // namespace ruk::http
