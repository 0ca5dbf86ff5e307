/*
 * Guards a set of routes with HTTP Basic authentication against the single USER:HASH line of a
 * password file. The handler from wrap() sends unprotected requests straight on; for the others
 * refresh() compares the file with what was last read, and serve() then goes from the cheap checks
 * to the slow hash. Requests share one State, which can change while serve() waits for the hash,
 * so the file's stamp is compared before and after. The handler keeps a pointer to this object,
 * which must outlive it.
 */
#include "internal/kiosk/admin_auth.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/common/log.hpp"
#include "internal/http/codec.hpp"
#include "internal/http/reply.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/password_hash.hpp"

namespace ruk::kiosk {

namespace {

using Clock = std::chrono::steady_clock;

// Differences are gathered over the whole of a instead of stopping at the first one. Unequal
// lengths start diff at 1, so "ab" does not match "abc".
bool equal_in_constant_time(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return diff == 0;
}

// Matches whole path segments: "/api/config/x" is under "/api/config", "/api/configure" is not.
bool is_under(std::string_view path, std::string_view root) {
  return path == root || (path.starts_with(root) && path.size() > root.size() && path[root.size()] == '/');
}

// The file's identity: a change of any of these means it was rewritten.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const FileStamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Runs on the worker thread: the hash is slow on purpose and must not stall the event loop.
asio::awaitable<bool> verify_password(std::string password, std::string hash) {
  // Both strings are parameters by value, so the coroutine owns them and a refresh() during the
  // hash cannot pull them away.
  bool ok = platform::passwordMatches(password, hash);
  std::fill(password.begin(), password.end(), '\0');
  co_return ok;
}

}  // namespace

struct AdminAuth::State {
  // The password file as last read.
  bool present = false;         // protection is on
  std::optional<FileStamp> stamp;
  bool valid = false;           // it holds one USER:HASH line
  std::string user;
  std::string hash;

  struct Remembered {
    std::string authorization;
    Clock::time_point until;
  };
  std::vector<Remembered> remembered;

  // A fixed window: since is the first failure's time, and later failures raise count without
  // moving it.
  struct Failures {
    Clock::time_point since;
    int count = 0;
  };
  std::unordered_map<std::string, Failures> failures;

  std::unique_ptr<asio::thread_pool> worker;  // made on the first verification
};

AdminAuth::AdminAuth(Options options) : options_(std::move(options)), state_(std::make_unique<State>()) {}
// Defined here because deleting the State needs its complete type.
AdminAuth::~AdminAuth() = default;

bool AdminAuth::isProtected(std::string_view method, std::string_view path) {
  // These roots are protected for every method, reading included; the rest of /api/display/ just
  // for POST.
  if (is_under(path, "/api/config") || is_under(path, "/api/update") || is_under(path, "/api/status") ||
      // The screen's schedule and state change the device and tell when it is unwatched.
      is_under(path, "/api/schedule") || is_under(path, "/api/display/screen") ||
      is_under(path, "/metrics") || is_under(path, "/kiosk/admin")) {
    return true;
  }
  // The heartbeat comes from the screen itself.
  return method == "POST" && path.starts_with("/api/display/") && path != "/api/display/heartbeat";
}

void AdminAuth::refresh() {
  State& s = *state_;
  struct stat st{};
  // Only a missing file turns protection off. After another error, such as a denied folder, st
  // stays zero and the code goes on with protection on.
  if (::stat(options_.passwordFile.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    if (s.present) log_line("admin password protection off: " + options_.passwordFile + " was removed");
    // The worker is carried over the reset, since destroying a thread_pool waits for its threads
    // and would stall the event loop.
    auto worker = std::move(s.worker);
    s = State{};
    s.worker = std::move(worker);
    return;
  }
  // Taken before the file is read: if it is rewritten in between, the older stamp differs at the
  // next request and the file is read again.
  FileStamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
  if (s.present && s.stamp == stamp) return;

  s.present = true;
  s.stamp = stamp;
  s.valid = false;
  s.user.clear();
  s.hash.clear();
  // Logins verified against the old file must not outlast it.
  s.remembered.clear();
  auto text = platform::read_whole_file(options_.passwordFile);
  std::string_view line;
  if (text) {
    line = *text;
    if (line.ends_with('\n')) line.remove_suffix(1);
  }
  std::size_t colon = line.find(':');
  // In both refusing branches valid stays false while present is true, so serve() rejects every
  // login instead of letting requests through.
  if (!text) {
    log_line("admin password file unreadable, every login refused: " + text.error().text());
  } else if (colon == std::string_view::npos || colon == 0 || line.find('\n') != std::string_view::npos ||
             line.substr(colon + 1).empty() || line[colon + 1] != '$') {
    log_line("admin password file " + options_.passwordFile + " is not one line USER:HASH, every login refused");
  } else {
    s.valid = true;
    s.user = std::string(line.substr(0, colon));
    s.hash = std::string(line.substr(colon + 1));
    log_line("admin password protection on for user " + s.user);
  }
}

http::Handler AdminAuth::wrap(http::Handler next) {
  // Not a coroutine: a request that needs no check gets next's awaitable itself, so an
  // event stream that lives for days holds no frame of this layer.
  return [this, next = std::move(next)](http::Exchange& ex) {
    if (!isProtected(ex.request.method, ex.request.path)) return next(ex);
    refresh();
    if (!state_->present) return next(ex);
    // serve() holds next by reference, so this handler must live until the request has ended.
    return serve(ex, next);
  };
}

asio::awaitable<void> AdminAuth::serve(http::Exchange& ex, const http::Handler& next) {
  State& s = *state_;

  const auto now = Clock::now();
  const std::string address = ex.client_address();
  // Comes before the header is looked at, so a blocked address is refused even with the right
  // password. With a 60 s window and a first failure 12.5 s ago, 47.5 s are left and Retry-After
  // says 48.
  if (auto it = s.failures.find(address); it != s.failures.end()) {
    auto elapsed = now - it->second.since;
    if (elapsed >= options_.failureWindow) {
      s.failures.erase(it);
    } else if (it->second.count >= options_.maxFailures) {
      auto left = std::chrono::ceil<std::chrono::seconds>(options_.failureWindow - elapsed);
      ex.reply.headers.set("Retry-After", std::to_string(std::max<long long>(1, left.count())));
      http::writeError(ex.reply, 429, "too many attempts");
      co_return;
    }
  }

  auto refuse = [&ex] {
    ex.reply.headers.set("WWW-Authenticate", R"(Basic realm="ruk-kiosk", charset="UTF-8")");
    http::writeError(ex.reply, 401, "authentication required");
  };
  const std::string* authorization = ex.request.headers.get("Authorization");
  if (authorization == nullptr) {
    refuse();  // a first visit: the browser asks for the password; not an attempt
    co_return;
  }
  for (auto& r : s.remembered) {
    if (r.until > now && equal_in_constant_time(r.authorization, *authorization)) co_return co_await next(ex);
  }

  const auto stamp = s.stamp;
  bool ok = false;
  if (auto creds = http::parseBasicAuthorization(*authorization); creds && s.valid) {
    // The result is kept and the hash still runs, so a wrong user name does not answer sooner than
    // a wrong password.
    bool user_ok = equal_in_constant_time(creds->user, s.user);
    if (!s.worker) s.worker = std::make_unique<asio::thread_pool>(1);
    auto check = verify_password(std::move(creds->password), s.hash);
    bool password_ok = co_await asio::co_spawn(s.worker->get_executor(), std::move(check), asio::use_awaitable);
    ok = user_ok && password_ok;
  }
  State& after = *state_;
  if (after.stamp != stamp) {
    refuse();  // the password changed while the hash ran: the caller tries again
    co_return;
  }
  if (!ok) {
    // At this size entries whose window has passed are dropped; running ones stay.
    if (after.failures.size() >= 4096) {
      std::erase_if(after.failures, [&](const auto& f) { return now - f.second.since >= options_.failureWindow; });
    }
    auto& f = after.failures[address];
    if (f.count == 0) f.since = now;
    ++f.count;
    refuse();
    co_return;
  }
  std::erase_if(after.remembered, [&](const State::Remembered& r) { return r.until <= now; });
  // With 16 values remembered a login still succeeds, but its hash runs again on each request.
  if (after.remembered.size() < 16) after.remembered.push_back({*authorization, now + options_.rememberFor});
  co_await next(ex);
}

}  // namespace ruk::kiosk
