#pragma once
// The display watchdog: the display and setup pages post a heartbeat
// (POST /api/display/heartbeat) from their animation frames; when none comes for W
// seconds the service sends the page a refresh, then restarts the browser unit, then
// restarts it again at growing intervals until a heartbeat arrives.

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/counter.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class EventHub;

enum class DisplayState { off, waiting, alive, stale, recovering };

// "off", "waiting", "alive", "stale", "recovering".
std::string_view displayStateName(DisplayState state);

// The watchdog's decisions over time, free of timers and I/O. W = 0 is off: nothing
// ever falls due.
class DisplayWatch {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Action { none, refresh, restart };

  // Restarts without a heartbeat in between are never further apart than this.
  static constexpr std::chrono::seconds maxRestartGap{30 * 60};

  DisplayWatch(std::chrono::seconds w, Clock::time_point start);

  // A heartbeat at now: alive, and any recovery sequence starts over.
  void heartbeat(Clock::time_point now);
  // While the screen is off the page may be throttled: nothing falls due. Resuming
  // starts over from "waiting", as at start.
  void pause();
  void resume(Clock::time_point now);
  // What to do at now; none before due(). Moves due() to the next step.
  Action expire(Clock::time_point now);
  // When the next step falls due (time_point::max() when off).
  Clock::time_point due() const { return due_; }

  DisplayState state(Clock::time_point now) const;
  std::optional<Clock::time_point> lastHeartbeat() const { return last_; }
  std::chrono::seconds period() const { return w_; }

 private:
  enum class Phase { watching, refreshed, restarted };

  std::chrono::seconds w_;
  Clock::time_point start_;
  Clock::time_point due_;
  Clock::duration nextGap_{};
  Phase phase_ = Phase::watching;
  std::optional<Clock::time_point> last_;
  bool heardSinceStart_ = false;
  bool paused_ = false;
};

// The period the pages post at: 10 s, or W/3 (at least 1 s) when that is shorter, so
// a short W never finds a live page stale.
std::chrono::seconds heartbeatInterval(std::chrono::seconds w);

class DisplayWatchdog {
 public:
  explicit DisplayWatchdog(EventHub& hub);
  ~DisplayWatchdog();
  DisplayWatchdog(const DisplayWatchdog&) = delete;
  DisplayWatchdog& operator=(const DisplayWatchdog&) = delete;

  // W in seconds, 0 for off; before the routes serve.
  void SetPeriod(std::chrono::seconds w);
  // Starts watching on the event loop's executor (the uptime also counts from here).
  void Start(boost::asio::any_io_executor ex);
  // The screen switched by its schedule or an override: off pauses the watchdog.
  void SetScreenOn(bool on);
  void registerRoutes(http::Router& router);

  struct Snapshot {
    DisplayState state = DisplayState::off;
    std::optional<std::int64_t> lastHeartbeatSecondsAgo;
    std::string showing;
    std::uint64_t restarts = 0;
  };
  // On the event loop, where the heartbeats are recorded.
  Snapshot snapshot() const;

  // Whether a heartbeat came within the last W seconds; from any thread.
  bool aliveNow() const;
  // Called on the event loop after each accepted heartbeat.
  void SetHeartbeatObserver(std::function<void()> observer) { heartbeatObserver_ = std::move(observer); }
  // Browser restarts the watchdog started, and those that failed.
  const Counter& restarts() const { return restarts_; }
  const Counter& restartFailures() const { return restartFailures_; }

 private:
  struct Timer;

  asio::awaitable<void> handleHeartbeat(http::Exchange& ex);
  void arm();
  void onTimer();
  void restart();

  EventHub& hub_;
  DisplayWatch watch_;
  std::string showing_;
  std::unique_ptr<Timer> timer_;
  bool screenOn_ = true;
  bool restartRunning_ = false;
  bool restartPending_ = false;
  Counter restarts_, restartFailures_;
  std::function<void()> heartbeatObserver_;
  // The last heartbeat's steady-clock count (0: none), for aliveNow().
  std::atomic<DisplayWatch::Clock::rep> lastHeartbeatTicks_{0};
};

}  // namespace ruk::kiosk
