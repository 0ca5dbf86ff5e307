// The schedule's rules and its state by the local clock, in a zone with summer time.

#include "internal/kiosk/schedule.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace ruk::kiosk {
namespace {

// Checks parsing, writing, the on/off state and the next boundary against tables of cases. Each
// test builds a Schedule from JSON through parsed, turns the text of an instant into a time_t with
// local or utc, and compares what isOn, nextChange or scheduleJSON gives back. The zone is
// process-wide state that the schedule code reads through localtime_r and mktime, so it is set
// before each test and the expected instants hold only in that zone.
class ScheduleTest : public ::testing::Test {
 protected:
  // localtime_r need not look at TZ again by itself, so tzset has to follow setenv for the zone to
  // take effect.
  void SetUp() override {
    ::setenv("TZ", "Europe/Rome", 1);
    ::tzset();
  }
  void TearDown() override {
    ::unsetenv("TZ");
    ::tzset();
  }

  // A refused document fails the test but does not stop it: the caller goes on with an empty
  // schedule, which is always on. The error text is evaluated only on failure, when there is an
  // error to read.
  static Schedule parsed(const std::string& json) {
    auto s = parseSchedule(json);
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s.value_or(Schedule{});
  }
  // "YYYY-MM-DD HH:MM" in local time, an existing and unambiguous one.
  static std::time_t local(const char* text) {
    std::tm tm{};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M", &tm), nullptr) << text;
    // Lets mktime work out whether summer time applies. Left at 0, a July time would be read as
    // winter time and come out an hour off.
    tm.tm_isdst = -1;
    return std::mktime(&tm);
  }
  // "YYYY-MM-DD HH:MM" in UTC.
  static std::time_t utc(const char* text) {
    std::tm tm{};
    EXPECT_NE(strptime(text, "%Y-%m-%d %H:%M", &tm), nullptr) << text;
    // timegm ignores TZ, so this can name both passes through an hour that the local clock
    // repeats.
    return timegm(&tm);
  }
  static std::string utcText(std::optional<std::time_t> t) {
    if (!t) return "none";
    std::tm tm{};
    gmtime_r(&*t, &tm);
    char buf[32];
    // Seconds are kept here so that an offset change found one second early or late shows up in
    // the comparison.
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
  }
  static std::string localText(std::optional<std::time_t> t) {
    if (!t) return "none";
    std::tm tm{};
    localtime_r(&*t, &tm);
    char buf[32];
    return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm));
  }
};

// The messages are compared whole because a PUT of the schedule returns them to the client.
// Several cases sit just past a limit: 24:00 is accepted as an end but not as a start, 24:01 is
// neither, day names are case-sensitive, and 2026-02-30 has the right shape but is no date.
TEST_F(ScheduleTest, RefusesBadDocumentsNamingTheEntry) {
  const struct {
    const char* body;
    const char* error;
  } cases[] = {
      {"{", "invalid JSON"},
      {"[]", "schedule must be an object"},
      {R"({"on":{}})", "on must be a list"},
      {R"({"on":[1]})", "on[0] must be an object"},
      {R"({"on":[{"from":"08:00","to":"12:00"}]})", "on[0].days must be a list"},
      {R"({"on":[{"days":[],"from":"08:00","to":"12:00"}]})", "on[0].days must not be empty"},
      {R"({"on":[{"days":["mon","tue","Wed"],"from":"08:00","to":"12:00"}]})",
       "on[0].days[2] must be one of mon tue wed thu fri sat sun"},
      {R"({"on":[{"days":["mon"],"from":"08:00","to":"12:00"},{"days":["mon"],"from":"8:00","to":"12:00"}]})",
       "on[1].from must be HH:MM"},
      {R"({"on":[{"days":["mon"],"from":"24:00","to":"12:00"}]})", "on[0].from must be HH:MM"},
      {R"({"on":[{"days":["mon"],"from":"08:60","to":"12:00"}]})", "on[0].from must be HH:MM"},
      {R"({"on":[{"days":["mon"],"from":"08:00","to":"24:01"}]})", "on[0].to must be HH:MM"},
      {R"({"on":[{"days":["mon"],"from":"08:00","to":8}]})", "on[0].to must be HH:MM"},
      {R"({"on":[{"days":["mon"],"from":"08:00","to":"08:00"}]})", "on[0].from and to must differ"},
      {R"({"offDates":"2026-12-25"})", "offDates must be a list"},
      {R"({"offDates":["2026-12-25","2026-02-30"]})", "offDates[1] must be YYYY-MM-DD"},
      {R"({"offDates":["26-12-25"]})", "offDates[0] must be YYYY-MM-DD"},
  };
  for (const auto& c : cases) {
    auto s = parseSchedule(c.body);
    // Stops here on an accepted document, since the next line needs an error to read.
    ASSERT_FALSE(s.has_value()) << c.body;
    EXPECT_EQ(s.error().text(), c.error) << c.body;
  }
}

TEST_F(ScheduleTest, WritesTheDocumentWithDaysInWeekOrder) {
  // The repeated "mon" sets the same bit twice, giving bits 0 and 6, and the unknown member is
  // dropped. The end is held as 1440 minutes and must come back as 24:00, not 00:00.
  Schedule s = parsed(R"({"on":[{"days":["sun","mon","mon"],"from":"22:00","to":"24:00"}],)"
                      R"("offDates":["2026-12-25"],"other":1})");
  EXPECT_EQ(scheduleJSON(s),
            R"({"on":[{"days":["mon","sun"],"from":"22:00","to":"24:00"}],"offDates":["2026-12-25"]})");
  EXPECT_EQ(scheduleJSON(parsed("{}")), R"({"on":[],"offDates":[]})");
  // Off dates alone never darken the screen: without windows isOn answers before it looks at them.
  EXPECT_TRUE(parsed(R"({"on":null,"offDates":["2026-12-25"]})").alwaysOn());
}

// Weekdays 08-12 and 10-14 overlapping, Saturday night past midnight, Sunday evening to
// the end of the day; Christmas (a Friday) and the following Sunday are off.
constexpr const char* week = R"({"on":[
  {"days":["mon","tue","wed","thu","fri"],"from":"08:00","to":"12:00"},
  {"days":["mon","tue","wed","thu","fri"],"from":"10:00","to":"14:00"},
  {"days":["sat"],"from":"22:00","to":"02:00"},
  {"days":["sun"],"from":"18:00","to":"24:00"}],
  "offDates":["2026-12-25","2026-12-27"]})";

// Covers both sides of each edge: a start is included, an end is not. At 12:00 on Monday the
// second window still holds the screen on. At 00:30 on the 27th the tail of Saturday's window
// would apply, but the off date wins over it.
TEST_F(ScheduleTest, StateByLocalTime) {
  const Schedule s = parsed(week);
  const struct {
    const char* at;
    bool on;
  } cases[] = {
      {"2026-12-14 07:59", false}, {"2026-12-14 08:00", true},  {"2026-12-14 12:00", true},
      {"2026-12-14 13:59", true},  {"2026-12-14 14:00", false}, {"2026-12-19 21:59", false},
      {"2026-12-19 22:00", true},  {"2026-12-20 01:59", true},  {"2026-12-20 02:00", false},
      {"2026-12-20 23:59", true},  {"2026-12-21 00:00", false}, {"2026-12-25 09:00", false},
      {"2026-12-26 23:00", true},  {"2026-12-27 00:30", false}, {"2026-12-27 19:00", false},
      {"2026-12-28 01:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.isOn(local(c.at)), c.on) << c.at;
  EXPECT_TRUE(parsed("{}").isOn(local("2026-12-25 03:00")));
}

TEST_F(ScheduleTest, NextBoundaryFromAnyInstant) {
  const Schedule s = parsed(week);
  const struct {
    const char* from;
    const char* next;
  } cases[] = {
      {"2026-12-14 07:00", "2026-12-14 08:00"},
      {"2026-12-14 09:00", "2026-12-14 14:00"},  // the overlap at 10-12 is no boundary
      {"2026-12-14 14:00", "2026-12-15 08:00"},  // strictly after the instant
      {"2026-12-19 23:00", "2026-12-20 02:00"},
      {"2026-12-20 19:00", "2026-12-21 00:00"},  // "24:00"
      {"2026-12-24 15:00", "2026-12-26 22:00"},  // Christmas skipped
      {"2026-12-26 22:30", "2026-12-27 00:00"},  // the off date cuts the night
      {"2026-12-27 12:00", "2026-12-28 08:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(localText(s.nextChange(local(c.from))), c.next) << c.from;

  EXPECT_FALSE(parsed("{}").nextChange(local("2026-12-14 07:00")).has_value());
  // Always on by its windows: no change, until an off date months ahead.
  const std::string allWeek = R"({"on":[{"days":["mon","tue","wed","thu","fri","sat","sun"],"from":"00:00","to":"24:00"}])";
  EXPECT_FALSE(parsed(allWeek + "}").nextChange(local("2026-12-14 07:00")).has_value());
  // The off date is 244 days away, so the search reaches 252 days ahead, within its cap of 800.
  // The change falls at midnight, which is a candidate on every day looked at.
  EXPECT_EQ(localText(parsed(allWeek + R"(,"offDates":["2027-08-15"]})").nextChange(local("2026-12-14 07:00"))),
            "2027-08-15 00:00");
}

// Rome is at UTC+1 in winter and UTC+2 in summer, so 00:30 and 01:30 UTC on 25 October both read
// 02:30. Within each season a row starts at the instant the row before it expects, which walks the
// whole chain of boundaries.
TEST_F(ScheduleTest, SummerTimeAndBack) {
  // Every night 02:30-05:00. In spring 02:00-03:00 does not exist: the screen turns on
  // when the clock jumps to 03:00. In autumn 02:00-03:00 happens twice: on at the first
  // 02:30, off when the clock goes back to 02:00, on again at the second 02:30.
  const Schedule s = parsed(
      R"({"on":[{"days":["mon","tue","wed","thu","fri","sat","sun"],"from":"02:30","to":"05:00"}]})");
  const struct {
    const char* from;  // UTC
    bool on;
    const char* next;  // UTC
  } cases[] = {
      {"2026-03-28 23:00", false, "2026-03-29 01:00:00"},
      {"2026-03-29 01:00", true, "2026-03-29 03:00:00"},
      {"2026-10-24 23:00", false, "2026-10-25 00:30:00"},
      {"2026-10-25 00:30", true, "2026-10-25 01:00:00"},
      {"2026-10-25 01:00", false, "2026-10-25 01:30:00"},
      {"2026-10-25 01:30", true, "2026-10-25 04:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(s.isOn(utc(c.from)), c.on) << c.from;
    EXPECT_EQ(utcText(s.nextChange(utc(c.from))), c.next) << c.from;
  }
}

}  // namespace
}  // namespace ruk::kiosk
