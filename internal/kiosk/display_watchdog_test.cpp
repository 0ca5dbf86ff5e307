// The display watchdog's decisions over made-up time: what falls due when, and what
// a heartbeat undoes.

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "internal/kiosk/display_watchdog.hpp"

namespace ruk::kiosk {
namespace {

using std::chrono::seconds;
using Clock = DisplayWatch::Clock;
using Action = DisplayWatch::Action;

const Clock::time_point t0{};

seconds at(const DisplayWatch& w) { return std::chrono::duration_cast<seconds>(w.due() - t0); }

// Runs the watch from its due time to its due time, n steps: (when, action) each.
std::vector<std::pair<long, Action>> steps(DisplayWatch& w, int n) {
  std::vector<std::pair<long, Action>> out;
  for (int i = 0; i < n; ++i) {
    Clock::time_point when = w.due();
    out.emplace_back(std::chrono::duration_cast<seconds>(when - t0).count(), w.expire(when));
  }
  return out;
}

TEST(DisplayWatch, WithoutHeartbeatsRefreshesThenRestartsAtDoublingCappedGaps) {
  struct Case {
    long w;
    std::vector<std::pair<long, Action>> want;
  };
  const Case cases[] = {
      {2, {{2, Action::refresh}, {4, Action::restart}, {8, Action::restart}, {16, Action::restart},
           {32, Action::restart}}},
      // Gaps 1200, then capped at 30 minutes.
      {600, {{600, Action::refresh}, {1200, Action::restart}, {2400, Action::restart}, {4200, Action::restart},
             {6000, Action::restart}}},
  };
  for (const Case& c : cases) {
    DisplayWatch w(seconds(c.w), t0);
    EXPECT_EQ(steps(w, 5), c.want) << "W=" << c.w;
  }
}

TEST(DisplayWatch, NothingFallsDueBeforeItsTime) {
  DisplayWatch w(seconds(5), t0);
  EXPECT_EQ(w.expire(t0 + seconds(4)), Action::none);
  EXPECT_EQ(at(w), seconds(5));
  // A late timer counts the next step from when it ran.
  EXPECT_EQ(w.expire(t0 + seconds(7)), Action::refresh);
  EXPECT_EQ(at(w), seconds(12));
}

TEST(DisplayWatch, StatesFollowTheHeartbeatsAndTheSteps) {
  DisplayWatch w(seconds(2), t0);
  EXPECT_EQ(w.state(t0 + seconds(1)), DisplayState::waiting);
  EXPECT_EQ(w.state(t0 + std::chrono::milliseconds(2001)), DisplayState::stale);  // before the timer's turn
  w.heartbeat(t0 + seconds(1));
  EXPECT_EQ(w.state(t0 + seconds(3)), DisplayState::alive);  // exactly W old
  EXPECT_EQ(w.state(t0 + std::chrono::milliseconds(3001)), DisplayState::stale);
  EXPECT_EQ(w.expire(t0 + seconds(3)), Action::refresh);
  EXPECT_EQ(w.state(t0 + seconds(3)), DisplayState::stale);
  EXPECT_EQ(w.expire(t0 + seconds(5)), Action::restart);
  EXPECT_EQ(w.state(t0 + seconds(100)), DisplayState::recovering);
  w.heartbeat(t0 + seconds(6));
  EXPECT_EQ(w.state(t0 + seconds(6)), DisplayState::alive);
  ASSERT_TRUE(w.lastHeartbeat());
  EXPECT_EQ(*w.lastHeartbeat(), t0 + seconds(6));
}

TEST(DisplayWatch, AHeartbeatStartsTheSequenceOver) {
  DisplayWatch w(seconds(2), t0);
  steps(w, 4);  // refresh at 2, restarts at 4, 8, 16; the next would be at 32
  EXPECT_EQ(at(w), seconds(32));
  w.heartbeat(t0 + seconds(20));
  EXPECT_EQ(at(w), seconds(22));
  EXPECT_EQ(steps(w, 3), (std::vector<std::pair<long, Action>>{
                             {22, Action::refresh}, {24, Action::restart}, {28, Action::restart}}));
  // A heartbeat between the refresh and the first restart cancels the restart.
  w.heartbeat(t0 + seconds(30));
  EXPECT_EQ(w.expire(t0 + seconds(32)), Action::refresh);
  w.heartbeat(t0 + seconds(33));
  EXPECT_EQ(w.expire(t0 + seconds(34)), Action::none);
  EXPECT_EQ(at(w), seconds(35));
}

TEST(DisplayWatch, OffNeverActsButKeepsTheLastHeartbeat) {
  DisplayWatch w(seconds(0), t0);
  EXPECT_EQ(w.due(), Clock::time_point::max());
  EXPECT_EQ(w.expire(t0 + seconds(100000)), Action::none);
  w.heartbeat(t0 + seconds(3));
  EXPECT_EQ(w.state(t0 + seconds(100000)), DisplayState::off);
  EXPECT_EQ(w.due(), Clock::time_point::max());
  EXPECT_TRUE(w.lastHeartbeat());
}

TEST(DisplayWatch, PausedWhileTheScreenIsOffThenWaitingAfresh) {
  DisplayWatch w(seconds(2), t0);
  EXPECT_EQ(w.expire(t0 + seconds(2)), Action::refresh);
  w.pause();
  EXPECT_EQ(w.due(), Clock::time_point::max());
  EXPECT_EQ(w.expire(t0 + seconds(1000)), Action::none);
  EXPECT_EQ(w.state(t0 + seconds(1000)), DisplayState::waiting);  // a throttled page is not stale
  w.heartbeat(t0 + seconds(1001));  // recorded, but schedules nothing
  EXPECT_EQ(w.due(), Clock::time_point::max());
  EXPECT_EQ(w.state(t0 + seconds(1002)), DisplayState::alive);
  w.resume(t0 + seconds(2000));
  EXPECT_EQ(w.state(t0 + seconds(2001)), DisplayState::waiting);
  EXPECT_EQ(steps(w, 2), (std::vector<std::pair<long, Action>>{{2002, Action::refresh}, {2004, Action::restart}}));
}

TEST(DisplayWatch, HeartbeatIntervalIsTenOrAThirdOfW) {
  const std::pair<long, long> cases[] = {{0, 10}, {1, 1}, {2, 1}, {3, 1}, {5, 1}, {6, 2},
                                         {29, 9}, {30, 10}, {31, 10}, {90, 10}};
  for (auto [w, want] : cases) EXPECT_EQ(heartbeatInterval(seconds(w)).count(), want) << "W=" << w;
}

}  // namespace
}  // namespace ruk::kiosk
