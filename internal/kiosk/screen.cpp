// The screen state, its timer and its routes. The timer is a real-time timerfd set to
// the next boundary that also wakes when the clock is set (the board has no clock of
// its own and learns the time from the network after start), so nothing polls.

#include "internal/kiosk/screen.hpp"

#include <sys/timerfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <cstdint>
#include <limits>

#include "internal/common/json_writer.hpp"
#include "internal/common/log.hpp"
#include "internal/config/body.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/events.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/process.hpp"

namespace ruk::kiosk {

namespace {

// Keeps the screen's state in step with the schedule, the clock and manual overrides. Every
// trigger ends in update: it picks the state, publishes and runs the command if the screen
// switched, tells the observers and arms Timer, whose wake calls update again. The route handlers
// call Start first, so the schedule is loaded and the timer exists before they act. The members
// carry no lock and belong to the event loop; only the write of the schedule file runs on a pool
// thread.
constexpr auto commandLimit = std::chrono::seconds(10);
// With a schedule that does not change within the look-ahead, the state is looked at
// again after this long.
constexpr std::time_t recheckAfter = 30 * 86400;

constexpr std::string_view screenOn = R"({"type":"screen","state":"on"})";
constexpr std::string_view screenOff = R"({"type":"screen","state":"off"})";

// Local time with its offset from UTC, written as Z when that is zero. An offset of 19800 seconds
// is 330 minutes and gives +05:30.
std::string rfc3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out.append("Z");
  out.push_back(off < 0 ? '-' : '+');
  const int minutes = int((off < 0 ? -off : off) / 60 % (24 * 60));
  const char zone[] = {char('0' + minutes / 600), char('0' + minutes / 60 % 10), ':', char('0' + minutes % 60 / 10),
                       char('0' + minutes % 10)};
  // The array has no terminating zero, so its length must be passed.
  return out.append(zone, sizeof zone);
}

// Runs work on the pool and resumes the awaiting coroutine on its own executor: the
// file is flushed to storage there, not on the event loop.
template <class F>
auto run_off_loop(asio::thread_pool& pool, F work) {
  // work's return value is dropped, so it hands its result back through what it captured. The
  // captured references stay valid because the awaiting coroutine is suspended until the handler
  // is posted.
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&pool](auto handler, F work) {
        asio::post(pool, [work = std::move(work), handler = std::move(handler)]() mutable {
          work();
          // The executor is taken before the handler is moved away on the next line.
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable, std::move(work));
}

}  // namespace

// A single thread, so two writes of the file can't overlap or swap places. Destroying the pool
// joins that thread, and since saver_ is declared after options_, the path a running write uses is
// still alive then.
struct ScreenControl::Saver {
  asio::thread_pool pool{1};
};

// Quotes and backslashes have no special meaning, so an argument can't contain a blank. Text of
// blanks alone gives an empty vector, which runCommand takes as no command.
std::vector<std::string> splitCommand(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// One timerfd with at most one wait pending on it. The wall clock is used because the boundaries
// are wall-clock instants.
struct ScreenControl::Timer {
  Timer(asio::any_io_executor ex, ScreenControl& owner)
      : fd(ex, ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC)), owner(owner) {}

  // Wakes the owner at `at`, or when the clock is set; none: only the latter.
  void arm(std::optional<std::time_t> at) {
    // The interval stays zero, so the timer fires once per arming; setting it again replaces the
    // earlier deadline.
    itimerspec due{};
    // The largest time the timer takes; reached only by a clock set far ahead.
    due.it_value.tv_sec = at ? *at : std::numeric_limits<std::int32_t>::max();
    ::timerfd_settime(fd.native_handle(), TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &due, nullptr);
    // A wait already pending watches the descriptor, not a deadline, so it serves the new time
    // too. A second one would run update twice for one wake.
    if (waiting) return;
    waiting = true;
    fd.async_wait(asio::posix::stream_descriptor::wait_read, [this](const boost::system::error_code& ec) {
      // Cleared before update is called, because update arms the timer again and must be able to
      // start a new wait.
      waiting = false;
      if (ec) return;
      // The read clears the descriptor's readiness. Without it the next wait would complete at
      // once, and the loop would spin.
      std::uint64_t expirations = 0;
      // Fails with ECANCELED when the clock was set: the state is decided again either way.
      [[maybe_unused]] auto n = ::read(fd.native_handle(), &expirations, sizeof expirations);
      owner.update();
    });
  }

  asio::posix::stream_descriptor fd;
  ScreenControl& owner;
  bool waiting = false;
};

ScreenControl::ScreenControl(EventHub& hub) : hub_(hub) {}

ScreenControl::~ScreenControl() = default;

std::string_view ScreenControl::reasonName(Reason r) {
  switch (r) {
    case Reason::schedule: return "schedule";
    case Reason::override: return "override";
    case Reason::always: break;
  }
  return "always";
}

std::string ScreenControl::stateJSON(const State& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("state", s.on ? "on" : "off").member("reason", reasonName(s.reason)).key("nextChange");
  if (s.nextChange) {
    w.string(rfc3339(std::chrono::system_clock::to_time_t(*s.nextChange)));
  } else {
    w.null();
  }
  w.end_object();
  return out;
}

// Before Start the state is the default, on, so this gives an empty string.
std::string ScreenControl::streamStartCommand() const { return state_.on ? std::string() : std::string(screenOff); }

// The schedule is emptied first, so every early return leaves one that is always on. A file that
// doesn't exist is an ordinary case and is not logged.
void ScreenControl::loadSchedule() {
  schedule_ = Schedule{};
  auto text = platform::read_whole_file(options_.schedulePath);
  if (!text) {
    if (text.error().code() != std::errc::no_such_file_or_directory) {
      log_line("schedule not read, the screen stays on: " + text.error().text());
    }
    return;
  }
  auto parsed = parseSchedule(*text);
  if (!parsed) {
    log_line("schedule " + options_.schedulePath + " refused, the screen stays on: " + parsed.error().text());
    return;
  }
  schedule_ = std::move(*parsed);
}

// Later calls do nothing, which lets each route handler call it. The timer is made before update,
// which arms it only if it exists. update is told not to announce, and the command is then run
// here in any case: the state begins as on, so a start in that state would count as no switch and
// run nothing.
void ScreenControl::Start(asio::any_io_executor ex) {
  if (started_) return;
  started_ = true;
  ex_ = ex;
  timer_ = std::make_unique<Timer>(ex, *this);
  if (!options_.schedulePath.empty()) platform::remove_write_leftovers(options_.schedulePath);
  loadSchedule();
  update(false);
  if (state_.reason != Reason::always) log_line(std::string("screen ") + (state_.on ? "on" : "off") + " (" +
                                                std::string(reasonName(state_.reason)) + ")");
  runCommand(state_.on);
}

void ScreenControl::update(bool announce) {
  const std::time_t now = std::time(nullptr);
  // Done before the state is chosen, so a wake exactly at the override's end already falls back to
  // the schedule. An override without an end stays until it is reset.
  if (override_ && override_->until && now >= *override_->until) override_.reset();
  State next;
  std::optional<std::time_t> change;
  if (override_) {
    next.on = override_->on;
    next.reason = Reason::override;
    change = override_->until;
  } else if (!schedule_.alwaysOn()) {
    next.on = schedule_.isOn(now);
    next.reason = Reason::schedule;
    change = schedule_.nextChange(now);
  }
  if (change) next.nextChange = std::chrono::system_clock::from_time_t(*change);

  const bool switched = next.on != state_.on;
  // Wider than a switch: an override that ends as the schedule reaches the same state changes only
  // the reason and the next change. Observers hear of that, but nothing is published and no
  // command runs.
  const bool changed = switched || next.reason != state_.reason || next.nextChange != state_.nextChange;
  // Stored before anything is announced, so whoever is called from here on already sees the new
  // state.
  state_ = next;
  if (switched && announce) {
    log_line(std::string("screen ") + (state_.on ? "on" : "off") + " (" + std::string(reasonName(state_.reason)) + ")");
    hub_.publishCommandJSON(std::string(state_.on ? screenOn : screenOff));
    runCommand(state_.on);
  }
  if (changed) {
    for (const auto& o : observers_) o(state_);
  }
  if (!timer_) return;
  if (change) {
    timer_->arm(change);
  } else if (!override_ && !schedule_.alwaysOn()) {
    // nextChange looks at most 800 days ahead, so none may just mean too far. An off date 1000
    // days away comes within reach after seven rechecks, at 790 days.
    timer_->arm(now + recheckAfter);
  } else {
    // Nothing is due by itself, but the clock being set still wakes the timer.
    timer_->arm(std::nullopt);
  }
}

// If on is running and off, then on, are asked for meanwhile, only the last on runs after it.
void ScreenControl::runCommand(bool on) {
  if ((on ? options_.onCommand : options_.offCommand).empty()) return;
  pendingCommand_ = on;
  if (commandRunning_) return;
  commandRunning_ = true;
  // The object is passed as a parameter, not captured: a coroutine's parameters live in its frame,
  // while captures would die with the temporary lambda.
  asio::co_spawn(
      ex_,
      [](ScreenControl& self) -> asio::awaitable<void> {
        while (self.pendingCommand_) {
          const bool on = *self.pendingCommand_;
          // Emptied before the command is awaited, so a request that comes during the wait is seen
          // by the loop's next test.
          self.pendingCommand_.reset();
          // Copied, since the options could be replaced while the coroutine is suspended.
          const std::vector<std::string> argv = on ? self.options_.onCommand : self.options_.offCommand;
          const std::string what = std::string("screen ") + (on ? "on" : "off") + " command failed: ";
          auto path = platform::look_path(argv.front());
          if (!path) {
            log_line(what + path.error().text());
            continue;
          }
          auto pid = platform::spawn(*path, argv);
          if (!pid) {
            log_line(what + pid.error().text());
            continue;
          }
          auto st = co_await platform::wait(*pid, commandLimit);
          if (!st) log_line(what + st.error().text());
        }
        // There is no suspension between the loop's last test and this line, so a request on the
        // event loop either is picked up or starts a new coroutine.
        self.commandRunning_ = false;
      }(*this),
      asio::detached);
}

void ScreenControl::registerRoutes(http::Router& router) {
  router.handle("/api/schedule", [this](http::Exchange& ex) { return handleSchedule(ex); });
  router.handle("/api/display/screen", [this](http::Exchange& ex) { return handleScreen(ex); });
}

asio::awaitable<void> ScreenControl::handleSchedule(http::Exchange& ex) {
  Start(co_await asio::this_coro::executor);
  const std::string& method = ex.request.method;
  if (method == "GET") {
    http::writeJSON(ex.reply, 200, scheduleJSON(schedule_));
    co_return;
  }
  if (method != "PUT") {
    http::writeMethodNotAllowed(ex.reply, "GET, PUT");
    co_return;
  }
  // Checked in full before the disk is touched, so a refused document changes nothing.
  auto parsed = parseSchedule(ex.request.body);
  if (!parsed) {
    http::writeError(ex.reply, 400, parsed.error().text());
    co_return;
  }
  // What is saved and returned is the parsed schedule written out again, not the client's text:
  // unknown members are gone and the days are in week order.
  std::string doc = scheduleJSON(*parsed);
  std::string file = doc;
  file.push_back('\n');
  if (!saver_) saver_ = std::make_unique<Saver>();
  // One save at a time, in the order they came; completions come back in that order.
  Status st;
  co_await run_off_loop(saver_->pool, [this, &st, &file] {
    st = platform::make_dirs(platform::parent_dir(options_.schedulePath));
    if (st) st = platform::write_file_atomic(options_.schedulePath, file, 0600);
  });
  if (!st) {
    http::writeError(ex.reply, 500, st.error().text());
    co_return;
  }
  // Replaced only after the file is written. When the save fails, the old schedule and any
  // override stay in force.
  schedule_ = std::move(*parsed);
  override_.reset();  // a new schedule takes over at once
  update();
  http::writeJSON(ex.reply, 200, std::move(doc));
}

asio::awaitable<void> ScreenControl::handleScreen(http::Exchange& ex) {
  Start(co_await asio::this_coro::executor);
  const std::string& method = ex.request.method;
  if (method == "GET") {
    http::writeJSON(ex.reply, 200, stateJSON(state_));
    co_return;
  }
  if (method != "POST") {
    http::writeMethodNotAllowed(ex.reply, "GET, POST");
    co_return;
  }
  std::string want;
  const config::BodyField fields[] = {{"state", &want}};
  if (!config::readBodyFields(ex.request.body, fields)) {
    http::writeError(ex.reply, 400, "invalid JSON");
    co_return;
  }
  if (want == "auto") {
    override_.reset();
    update();
  } else if (want == "on" || want == "off") {
    const bool on = want == "on";
    // The state already in force stays as it is: nothing is published or run.
    if (on != state_.on) {
      std::optional<std::time_t> until;
      // With a window from 08:00 to 14:00, off sent at 09:00 holds until 14:00, when the schedule
      // takes over. Without windows there is no boundary, and the override lasts until auto or a
      // new schedule.
      if (!schedule_.alwaysOn()) until = schedule_.nextChange(std::time(nullptr));
      override_ = Override{on, until};
      update();
    }
  } else {
    http::writeError(ex.reply, 400, "state must be on, off or auto");
    co_return;
  }
  // Written after update, so the reply shows the new reason and when the override ends.
  http::writeJSON(ex.reply, 200, stateJSON(state_));
}

}  // namespace ruk::kiosk
