// The display watchdog: heartbeats from the pages, and the refresh and browser
// restarts when they stop.

#include "internal/kiosk/display_watchdog.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "internal/common/log.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/browser_unit.hpp"
#include "internal/kiosk/events.hpp"

namespace ruk::kiosk {

std::string_view displayStateName(DisplayState state) {
  switch (state) {
    case DisplayState::off: return "off";
    case DisplayState::waiting: return "waiting";
    case DisplayState::alive: return "alive";
    case DisplayState::stale: return "stale";
    case DisplayState::recovering: return "recovering";
  }
  return "off";
}

std::chrono::seconds heartbeatInterval(std::chrono::seconds w) {
  constexpr std::chrono::seconds longest{10};
  if (w.count() <= 0) return longest;
  return std::clamp(w / 3, std::chrono::seconds(1), longest);
}

DisplayWatch::DisplayWatch(std::chrono::seconds w, Clock::time_point start)
    : w_(w), start_(start), due_(w.count() > 0 ? start + w : Clock::time_point::max()) {}

void DisplayWatch::heartbeat(Clock::time_point now) {
  last_ = now;
  heardSinceStart_ = true;
  phase_ = Phase::watching;
  if (w_.count() > 0 && !paused_) due_ = now + w_;
}

void DisplayWatch::pause() {
  paused_ = true;
  phase_ = Phase::watching;
  due_ = Clock::time_point::max();
}

void DisplayWatch::resume(Clock::time_point now) {
  if (!paused_) return;
  paused_ = false;
  start_ = now;
  heardSinceStart_ = false;
  due_ = w_.count() > 0 ? now + w_ : Clock::time_point::max();
}

DisplayWatch::Action DisplayWatch::expire(Clock::time_point now) {
  if (w_.count() <= 0 || paused_ || now < due_) return Action::none;
  switch (phase_) {
    case Phase::watching:
      phase_ = Phase::refreshed;
      due_ = now + w_;
      return Action::refresh;
    case Phase::refreshed:
      phase_ = Phase::restarted;
      nextGap_ = std::min<Clock::duration>(2 * w_, maxRestartGap);
      break;
    case Phase::restarted:
      break;
  }
  due_ = now + nextGap_;
  nextGap_ = std::min<Clock::duration>(2 * nextGap_, maxRestartGap);
  return Action::restart;
}

DisplayState DisplayWatch::state(Clock::time_point now) const {
  if (w_.count() <= 0) return DisplayState::off;
  if (phase_ == Phase::restarted) return DisplayState::recovering;
  if (phase_ == Phase::refreshed) return DisplayState::stale;
  const bool heard = heardSinceStart_ && last_;
  // Between the moment the heartbeat grows too old and the timer's turn.
  if (now - (heard ? *last_ : start_) > w_) return paused_ ? DisplayState::waiting : DisplayState::stale;
  return heard ? DisplayState::alive : DisplayState::waiting;
}

struct DisplayWatchdog::Timer {
  explicit Timer(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;
  // When the pending wait ends; a heartbeat only moves it when the step fell earlier.
  DisplayWatch::Clock::time_point armedFor = DisplayWatch::Clock::time_point::max();
};

DisplayWatchdog::DisplayWatchdog(EventHub& hub)
    : hub_(hub), watch_(std::chrono::seconds(0), DisplayWatch::Clock::now()) {}

DisplayWatchdog::~DisplayWatchdog() = default;

void DisplayWatchdog::SetPeriod(std::chrono::seconds w) { watch_ = DisplayWatch(w, DisplayWatch::Clock::now()); }

void DisplayWatchdog::Start(asio::any_io_executor ex) {
  watch_ = DisplayWatch(watch_.period(), DisplayWatch::Clock::now());
  if (!screenOn_) watch_.pause();
  if (watch_.period().count() <= 0) return;  // off: no timer at all
  timer_ = std::make_unique<Timer>(std::move(ex));
  arm();
}

void DisplayWatchdog::SetScreenOn(bool on) {
  if (on == screenOn_) return;
  screenOn_ = on;
  if (!on) {
    watch_.pause();
    return;  // a pending wait ends with nothing due and is not renewed
  }
  watch_.resume(DisplayWatch::Clock::now());
  if (timer_) arm();
}

void DisplayWatchdog::registerRoutes(http::Router& router) {
  router.handle("/api/display/heartbeat", [this](http::Exchange& ex) { return handleHeartbeat(ex); });
}

void DisplayWatchdog::arm() {
  Timer& t = *timer_;
  if (t.armedFor <= watch_.due()) return;  // the pending wait comes first and re-arms
  // Cancelling ends the earlier wait with operation_aborted, which does nothing.
  t.armedFor = watch_.due();
  t.timer.expires_at(t.armedFor);
  t.timer.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) onTimer();
  });
}

void DisplayWatchdog::onTimer() {
  timer_->armedFor = DisplayWatch::Clock::time_point::max();
  switch (watch_.expire(DisplayWatch::Clock::now())) {
    case DisplayWatch::Action::none:
      break;  // a heartbeat came in the meantime
    case DisplayWatch::Action::refresh:
      hub_.publishCommand("refresh");
      log_line("display stale: refresh sent");
      break;
    case DisplayWatch::Action::restart:
      restart();
      break;
  }
  arm();
}

void DisplayWatchdog::restart() {
  restarts_.add();
  log_line("display stale: browser restarted");
  // One systemctl at a time: a restart due while the last one still runs (a short W
  // and a hanging unit) follows when it ends.
  if (restartRunning_) {
    restartPending_ = true;
    return;
  }
  restartRunning_ = true;
  asio::co_spawn(
      timer_->timer.get_executor(),
      // The watchdog comes in as a parameter: the lambda object is gone once co_spawn returns.
      [](DisplayWatchdog& self) -> asio::awaitable<void> {
        do {
          self.restartPending_ = false;
          if (!co_await restartBrowserUnit()) self.restartFailures_.add();
        } while (self.restartPending_);
        self.restartRunning_ = false;
      }(*this),
      asio::detached);
}

bool DisplayWatchdog::aliveNow() const {
  const auto w = watch_.period();
  const auto last = lastHeartbeatTicks_.load(std::memory_order_relaxed);
  if (w.count() == 0 || last == 0) return false;
  return DisplayWatch::Clock::now() - DisplayWatch::Clock::time_point(DisplayWatch::Clock::duration(last)) <= w;
}

DisplayWatchdog::Snapshot DisplayWatchdog::snapshot() const {
  auto now = DisplayWatch::Clock::now();
  Snapshot s;
  s.state = watch_.state(now);
  if (auto last = watch_.lastHeartbeat()) {
    s.lastHeartbeatSecondsAgo = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
  }
  s.showing = showing_;
  s.restarts = restarts_.value();
  return s;
}

asio::awaitable<void> DisplayWatchdog::handleHeartbeat(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  std::string page, showing;
  const config::BodyField fields[] = {{"page", &page}, {"showing", &showing}};
  if (!config::readBodyFields(ex.request.body, fields)) {
    http::writeError(ex.reply, 400, "invalid JSON");
    co_return;
  }
  // Also refuses a null body: it reads as an object without members.
  if (trim_space(page).empty()) {
    http::writeError(ex.reply, 400, "page is required");
    co_return;
  }
  const auto now = DisplayWatch::Clock::now();
  watch_.heartbeat(now);
  lastHeartbeatTicks_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  showing_ = std::move(showing);
  if (timer_) arm();
  if (heartbeatObserver_) heartbeatObserver_();
  ex.reply.status = 204;
  ex.reply.headers.set("Heartbeat-Interval", std::to_string(heartbeatInterval(watch_.period()).count()));
}

}  // namespace ruk::kiosk
