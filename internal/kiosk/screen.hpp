#pragma once
// The screen state: on or off by the schedule file, or by a manual override until the
// schedule's next boundary. Each change is published as the command {"type":"screen"},
// logged, and runs the optional command of the new state. Routes: GET and PUT
// /api/schedule, GET and POST /api/display/screen.

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/schedule.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class EventHub;

class ScreenControl {
 public:
  enum class Reason { always, schedule, override };
  struct State {
    bool on = true;
    Reason reason = Reason::always;
    // When the state changes next by itself; during an override, when it ends.
    std::optional<std::chrono::system_clock::time_point> nextChange;
  };
  struct Options {
    std::string schedulePath;
    // Argument vectors; empty: nothing is run.
    std::vector<std::string> onCommand, offCommand;
  };

  explicit ScreenControl(EventHub& hub);
  ~ScreenControl();
  ScreenControl(const ScreenControl&) = delete;
  ScreenControl& operator=(const ScreenControl&) = delete;

  void SetOptions(Options options) { options_ = std::move(options); }
  // Reads the schedule, runs the command of the state in force once and sets the timer
  // to the next boundary. Once; the routes start it on their own executor otherwise.
  void Start(asio::any_io_executor ex);

  const State& state() const { return state_; }
  // Called on the event loop after every change of state, reason or next change.
  void subscribe(std::function<void(const State&)> observer) { observers_.push_back(std::move(observer)); }

  void registerRoutes(http::Router& router);
  // The command a new event stream gets after its configuration: the screen's state
  // when it is off, else empty.
  std::string streamStartCommand() const;

  static std::string_view reasonName(Reason r);
  // {"state":"on","reason":"schedule","nextChange":"2026-12-15T19:00:00+01:00"|null}
  static std::string stateJSON(const State& s);

 private:
  struct Override {
    bool on = true;
    std::optional<std::time_t> until;
  };
  struct Timer;
  struct Saver;

  void loadSchedule();
  // Decides the state now and sets the timer to the next change; a change of state is
  // announced (logged, published, its command run) unless announce is false.
  void update(bool announce = true);
  void runCommand(bool on);
  asio::awaitable<void> handleSchedule(http::Exchange& ex);
  asio::awaitable<void> handleScreen(http::Exchange& ex);

  EventHub& hub_;
  Options options_;
  Schedule schedule_;
  std::optional<Override> override_;
  State state_;
  bool started_ = false;
  std::unique_ptr<Timer> timer_;
  std::unique_ptr<Saver> saver_;  // made at the first save
  std::vector<std::function<void(const State&)>> observers_;
  // One command at a time, in the order of the changes; a change that comes while one
  // runs leaves only the latest state to run after it.
  std::optional<bool> pendingCommand_;
  bool commandRunning_ = false;
  asio::any_io_executor ex_;
};

// A command flag's value as an argument vector, split on blanks.
std::vector<std::string> splitCommand(std::string_view text);

}  // namespace ruk::kiosk
