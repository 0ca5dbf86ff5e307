// The update endpoint: one update check while the caller waits.

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/http/reply.hpp"
#include "internal/kiosk/update_api.hpp"

namespace ruk::kiosk {

namespace {

constexpr auto checkTimeout = std::chrono::seconds(120);

struct CheckOutcome {
  Status status;
  updater::Result result;
};

}  // namespace

void UpdateAPI::registerRoutes(http::Router& router) {
  router.handle("/api/update", [this](http::Exchange& ex) { return handleUpdate(ex); });
}

void UpdateAPI::Counts::count(const Status& st, const updater::Result& r) {
  (!st ? failed : r.Updated ? installed : upToDate).add();
}

asio::awaitable<void> UpdateAPI::handleUpdate(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  if (!updater_) {
    http::writeError(ex.reply, 503, "updater not configured");
    co_return;
  }
  auto cancel = std::make_shared<updater::Cancel>(checkTimeout);
  auto outcome = std::make_shared<CheckOutcome>();
  // The check stops (transfers end, a probe is killed) when the caller goes away.
  ex.watch_client_gone([cancel] { cancel->cancel(); });
  // Only references are captured: the compiler in use destroys the captures of a
  // lambda temporary inside a co_await expression twice.
  auto start = [this, &cancel, &outcome](auto handler) {
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    updater::CheckInBackground(*updater_, cancel,
                               [outcome, resume](const Status& st, const updater::Result& r) {
                                 outcome->status = st;
                                 outcome->result = r;
                                 auto ex = asio::get_associated_executor(*resume);
                                 asio::post(ex, [resume] { (*resume)(); });
                               });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(start, asio::use_awaitable);
  counts_->count(outcome->status, outcome->result);
  if (!outcome->status) {
    const std::string text = outcome->status.error().text();
    http::writeError(ex.reply, text == updater::alreadyRunning ? 409 : 502, text);
    co_return;
  }
  http::writeJSON(ex.reply, 200, updater::resultJSON(outcome->result));
}

}  // namespace ruk::kiosk
