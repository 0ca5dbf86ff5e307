// The update endpoint: one update check while the caller waits.

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/common/json_writer.hpp"
#include "internal/common/log.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/update_api.hpp"
#include "internal/platform/systemctl.hpp"
#include "internal/updater/install_state.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

namespace {

constexpr auto checkTimeout = std::chrono::seconds(120);

// Carries the check's result from the callback into the waiting coroutine.
struct CheckOutcome {
  Status status;
  updater::Result result;
};

}  // namespace

void UpdateAPI::registerRoutes(http::Router& router) {
  router.handle("/api/update", [this](http::Exchange& ex) { return handleUpdate(ex); });
  router.handle("/api/update/rollback", [this](http::Exchange& ex) { return handleRollback(ex); });
}

// Gives "none" when there is no updater, no binary path, no readable state file or an empty state
// in it.
std::string UpdateAPI::stateName() const {
  if (!updater_ || updater_->BinaryPath.empty()) return "none";
  auto read = updater::readUpdateState(updater::InstallPaths::of(updater_->BinaryPath).state);
  return read && !read->state.empty() ? read->state : "none";
}

std::string UpdateAPI::stateJSON() const {
  updater::UpdateState state;
  bool kept = false;
  if (updater_ && !updater_->BinaryPath.empty()) {
    const auto paths = updater::InstallPaths::of(updater_->BinaryPath);
    if (auto read = updater::readUpdateState(paths.state)) state = std::move(*read);
    // Tests only that the file exists, apart from what the state file says, so previousKept can be
    // true while the state is "none".
    kept = ::access(paths.previous.c_str(), F_OK) == 0;
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  if (state.state.empty()) {
    w.member("state", "none").member("version", updater_ ? trimmed(updater_->CurrentVersion) : std::string());
    w.key("previous").null();
  } else {
    w.member("state", state.state).member("version", state.version).member("previous", state.previous);
  }
  w.member("previousKept", kept);
  if (state.state == updater::rolledBackState) w.member("reason", state.reason);
  w.end_object();
  return out;
}

// The restart comes a moment after the reply, so the caller reads it before the
// service goes away.
static asio::awaitable<void> restartSoon(std::string unit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(250));
  co_await timer.async_wait(asio::use_awaitable);
  // Does not wait for systemctl: the restart it asks for stops this very process.
  if (auto st = platform::systemctl_unwaited({"restart", unit}); !st) {
    log_line("update rollback: restart failed: " + st.error().text());
  }
}

asio::awaitable<void> UpdateAPI::handleRollback(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  if (!updater_) {
    http::writeError(ex.reply, 503, "updater not configured");
    co_return;
  }
  updater::UpdateState after;
  if (auto st = updater::RollBack(*updater_, after); !st) {
    const std::string text = st.error().text();
    // Errors are told apart by text, so these constants must match what RollBack returns word for
    // word. Nothing to roll back to or another run in progress gives 409, anything else 500.
    const bool conflict = text == updater::noPreviousVersion || text == updater::alreadyRunning;
    http::writeError(ex.reply, conflict ? 409 : 500, text);
    co_return;
  }
  log_line("update to " + after.version + " rolled back: " + after.reason);
  const std::string restored = after.previous.empty() ? "the previous version" : after.previous;
  std::string body;
  JsonWriter(body).begin_object().member("message", "rolled back to " + restored).end_object();
  http::writeJSON(ex.reply, 200, body);
  std::string unit = trimmed(updater_->ServiceName);
  if (unit.empty()) unit = std::string(updater::defaultServiceName);
  // Detached, so the handler can finish and its reply go out during the 250 ms wait; the unit is
  // moved in because the handler's locals do not last that long.
  asio::co_spawn(co_await asio::this_coro::executor, restartSoon(std::move(unit)), asio::detached);
}

// A failed check counts as failed whatever r holds; otherwise r.Updated chooses between installed
// and up to date.
void UpdateAPI::Counts::count(const Status& st, const updater::Result& r) {
  (!st ? failed : r.Updated ? installed : upToDate).add();
}

asio::awaitable<void> UpdateAPI::handleUpdate(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  if (!updater_) {
    http::writeError(ex.reply, 503, "updater not configured");
    co_return;
  }
  // Shared, because the client-gone callback and the background check hold it too; it also bounds
  // the check at checkTimeout, 120 seconds.
  auto cancel = std::make_shared<updater::Cancel>(checkTimeout);
  auto outcome = std::make_shared<CheckOutcome>();
  // The check stops (transfers end, a probe is killed) when the caller goes away.
  ex.watch_client_gone([cancel] { cancel->cancel(); });
  // Only references are captured: the compiler in use destroys the captures of a
  // lambda temporary inside a co_await expression twice.
  auto start = [this, &cancel, &outcome](auto handler) {
    // The completion handler can only be moved, so it goes behind a shared pointer that the
    // callback and the posted function can both copy.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    updater::CheckInBackground(*updater_, cancel,
                               [outcome, resume](const Status& st, const updater::Result& r) {
                                 outcome->status = st;
                                 outcome->result = r;
                                 // Resumes the coroutine on its own executor rather than inside
                                 // the callback, whatever thread that runs on. The outcome is
                                 // stored before the post, so the coroutine finds it complete.
                                 auto ex = asio::get_associated_executor(*resume);
                                 asio::post(ex, [resume] { (*resume)(); });
                               });
  };
  // Suspends here until the callback posts the resume; start's captures refer to locals of this
  // frame, which lives on meanwhile.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  counts_->count(outcome->status, outcome->result);
  if (!outcome->status) {
    // An already running check is a conflict, 409; any other failure gives 502.
    const std::string text = outcome->status.error().text();
    http::writeError(ex.reply, text == updater::alreadyRunning ? 409 : 502, text);
    co_return;
  }
  http::writeJSON(ex.reply, 200, updater::resultJSON(outcome->result));
}

}  // namespace ruk::kiosk
