#pragma once
// The screen's opening hours: the schedule document (weekly windows in local time and
// dates the screen stays dark), its rules, and when the screen is on by it. Pure logic
// over the process's local time zone; ScreenControl drives the screen with it.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::kiosk {

struct ScheduleWindow {
  std::uint8_t days = 0;  // bit 0 Monday ... bit 6 Sunday: the days the window starts on
  int from = 0;           // minutes after midnight, 0-1439
  int to = 0;             // 1-1440; not above from means it ends on the next day
};

struct ScheduleDate {
  int year = 0, month = 0, day = 0;
  friend bool operator==(const ScheduleDate&, const ScheduleDate&) = default;
};

struct Schedule {
  std::vector<ScheduleWindow> on;
  std::vector<ScheduleDate> offDates;

  // No windows: the screen is always on and nothing ever changes.
  bool alwaysOn() const { return on.empty(); }
  // Whether the screen is on at t in local time.
  bool isOn(std::time_t t) const;
  // The first instant after t at which isOn changes; none when it never does within
  // a week past the last off date.
  std::optional<std::time_t> nextChange(std::time_t t) const;
};

// The document {"on":[{"days":[...],"from":"HH:MM","to":"HH:MM"}],"offDates":[...]}, or
// why it is refused, naming the entry ("on[1].from must be HH:MM").
Result<Schedule> parseSchedule(std::string_view json);
// The document of a schedule, compact, days in week order.
std::string scheduleJSON(const Schedule& s);

}  // namespace ruk::kiosk
