// The configuration API and the browser's arguments file.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/platform/fs.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/browser_unit.hpp"
#include "internal/kiosk/config_api.hpp"

namespace ruk::kiosk {

namespace {

// Runs work on the pool and resumes the awaiting coroutine on its own executor.
// Kept free of coroutine lambdas, whose captures the compiler in use can destroy
// twice.
template <class F>
auto run_off_loop(asio::thread_pool& pool, F work) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, F work) {
        asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
          work();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace

struct ConfigAPI::Saver {
  asio::thread_pool pool{1};
};

ConfigAPI::ConfigAPI(config::Store& store, EventHub& hub) : store_(store), hub_(hub) {}

void ConfigAPI::SetArgsPath(std::string_view path) { argsPath_ = trimmed(path); }

ConfigAPI::~ConfigAPI() = default;

void ConfigAPI::registerRoutes(http::Router& router) {
  router.handle("/api/config", [this](http::Exchange& ex) { return handleConfig(ex); });
}

std::string chromiumArgsFileContent(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) {
    std::string_view t = trim_space(a);
    if (t.empty()) continue;
    out.append(t).push_back('\n');
  }
  return out;
}

bool chromiumArgsChanged(const std::vector<std::string>& previous, const std::vector<std::string>& next) {
  if (previous.size() != next.size()) return true;
  for (std::size_t i = 0; i < previous.size(); ++i) {
    if (trim_space(previous[i]) != trim_space(next[i])) return true;
  }
  return false;
}

Status ConfigAPI::writeChromiumArgs(const config::Config& cfg) {
  if (argsPath_.empty()) return {};
  if (auto r = platform::make_dirs(platform::parent_dir(argsPath_)); !r) return r;
  // Replaced atomically: a failed write must not leave the browser a truncated list.
  return platform::write_file_atomic(argsPath_, chromiumArgsFileContent(cfg.ChromiumArgs), 0644);
}

Status ConfigAPI::SyncChromiumArgs() {
  // Runs once at start, before any save: a write cut short earlier left its temporary file.
  if (!argsPath_.empty()) platform::remove_write_leftovers(argsPath_);
  return writeChromiumArgs(store_.Get());
}

void ConfigAPI::restartBrowser(asio::any_io_executor ex) {
  counts_.restarts.add();
  asio::co_spawn(
      ex,
      // The counts come in as a parameter: the lambda object is gone once co_spawn returns.
      [](Counts& counts) -> asio::awaitable<void> {
        if (!co_await restartBrowserUnit()) counts.restartFailures.add();
      }(counts_),
      asio::detached);
}

asio::awaitable<void> ConfigAPI::handleConfig(http::Exchange& ex) {
  const std::string& method = ex.request.method;
  if (method == "GET") {
    http::writeJSON(ex.reply, 200, mustJSON(store_.Get()));
    co_return;
  }
  if (method == "PUT" || method == "POST") {
    co_await saveConfig(ex);
    co_return;
  }
  http::writeMethodNotAllowed(ex.reply, "GET, PUT, POST");
}

asio::awaitable<void> ConfigAPI::saveConfig(http::Exchange& ex) {
  auto decoded = config::parse_config_prefix(ex.request.body);
  if (!decoded) {
    counts_.rejected.add();
    http::writeError(ex.reply, 400, "invalid JSON");
    co_return;
  }

  struct Outcome {
    int status = 200;
    std::string error;
    config::Config saved;
    bool restart = false;
    bool invalid = false;  // refused by the rules, not by the storage
  };
  if (!saver_) saver_ = std::make_unique<Saver>();
  auto& pool = saver_->pool;
  // One save at a time, from reading the previous arguments to writing the file, so
  // the change test compares with the record this save replaces and the arguments
  // file always matches the record stored last. Completions come back in order.
  Outcome out;
  co_await run_off_loop(pool, [this, &out, &decoded] {
    config::Config previous = store_.Get();
    auto saved = store_.Save(std::move(*decoded));
    if (!saved) {
      out.status = 400;
      out.error = saved.error().text();
      // Both answer 400; only a failed write carries a system error code.
      out.invalid = !saved.error().code();
      return;
    }
    out.saved = std::move(*saved);
    if (auto st = writeChromiumArgs(out.saved); !st) {
      out.status = 500;
      out.error = st.error().text();
      return;
    }
    out.restart = chromiumArgsChanged(previous.ChromiumArgs, out.saved.ChromiumArgs);
  });

  (out.status == 200 ? counts_.saved : out.invalid ? counts_.rejected : counts_.failed).add();
  if (out.status != 200) {
    http::writeError(ex.reply, out.status, out.error);
    co_return;
  }
  hub_.publish(out.saved);
  if (saveObserver_) saveObserver_();
  if (out.restart) restartBrowser(co_await asio::this_coro::executor);
  http::writeJSON(ex.reply, 200, mustJSON(out.saved));
}

}  // namespace ruk::kiosk
