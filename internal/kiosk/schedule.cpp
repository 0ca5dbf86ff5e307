// The screen's opening hours: reading and writing the document, and the state by the
// local clock. Boundaries are found among the instants where the wall clock crosses
// the start of a day or a window's end points, and the instants where the zone's
// offset changes, so a window whose start the clock skips in spring still turns the
// screen on, and one that ends in the hour repeated in autumn turns it off twice.

#include "internal/kiosk/schedule.hpp"

#include <algorithm>
#include <array>
#include <chrono>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/common/json_writer.hpp"

namespace ruk::kiosk {

namespace {

constexpr std::array<std::string_view, 7> dayNames{"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
constexpr int dayMinutes = 24 * 60;
// How far ahead a boundary is looked for: past the last off date, and never further
// than this, which keeps one look-up cheap.
constexpr int lookAheadDays = 8;
constexpr int maxLookAheadDays = 800;

// "HH:MM" as minutes; "24:00" only when allowEnd.
std::optional<int> parseClock(std::string_view s, bool allowEnd) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  for (std::size_t i : {0u, 1u, 3u, 4u}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  int h = (s[0] - '0') * 10 + (s[1] - '0');
  int m = (s[3] - '0') * 10 + (s[4] - '0');
  if (m > 59) return std::nullopt;
  if (h == 24 && m == 0 && allowEnd) return dayMinutes;
  if (h > 23) return std::nullopt;
  return h * 60 + m;
}

std::optional<ScheduleDate> parseDate(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  const std::pair<std::size_t, std::size_t> parts[3] = {{0, 4}, {5, 2}, {8, 2}};
  for (int p = 0; p < 3; ++p) {
    for (std::size_t i = parts[p].first; i < parts[p].first + parts[p].second; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v[p] = v[p] * 10 + (s[i] - '0');
    }
  }
  std::chrono::year_month_day ymd{std::chrono::year(v[0]), std::chrono::month(unsigned(v[1])),
                                  std::chrono::day(unsigned(v[2]))};
  if (!ymd.ok()) return std::nullopt;
  return ScheduleDate{v[0], v[1], v[2]};
}

std::string clockText(int minutes) {
  std::string out(5, '0');
  int h = minutes / 60, m = minutes % 60;
  out[0] = char('0' + h / 10), out[1] = char('0' + h % 10), out[2] = ':';
  out[3] = char('0' + m / 10), out[4] = char('0' + m % 10);
  return out;
}

std::string dateText(const ScheduleDate& d) {
  std::string out(10, '-');
  int y = d.year;
  for (int i = 3; i >= 0; --i, y /= 10) out[std::size_t(i)] = char('0' + y % 10);
  out[5] = char('0' + d.month / 10), out[6] = char('0' + d.month % 10);
  out[8] = char('0' + d.day / 10), out[9] = char('0' + d.day % 10);
  return out;
}

std::string entry(std::string_view list, std::size_t i) {
  std::string out(list);
  out.append("[").append(std::to_string(i)).append("]");
  return out;
}

Result<ScheduleWindow> parseWindow(const boost::json::value& v, const std::string& name) {
  const auto* obj = v.if_object();
  if (!obj) return fail(name + " must be an object");
  ScheduleWindow w;
  const auto* days = obj->if_contains("days");
  if (!days || !days->is_array()) return fail(name + ".days must be a list");
  if (days->get_array().empty()) return fail(name + ".days must not be empty");
  std::size_t i = 0;
  for (const auto& d : days->get_array()) {
    const auto* s = d.if_string();
    auto it = s ? std::find(dayNames.begin(), dayNames.end(), std::string_view(*s)) : dayNames.end();
    if (it == dayNames.end()) {
      return fail(entry(name + ".days", i) + " must be one of mon tue wed thu fri sat sun");
    }
    w.days |= std::uint8_t(1u << (it - dayNames.begin()));
    ++i;
  }
  const auto* from = obj->if_contains("from");
  auto f = from && from->is_string() ? parseClock(from->get_string(), false) : std::nullopt;
  if (!f) return fail(name + ".from must be HH:MM");
  const auto* to = obj->if_contains("to");
  auto t = to && to->is_string() ? parseClock(to->get_string(), true) : std::nullopt;
  if (!t) return fail(name + ".to must be HH:MM");
  if (*f == *t) return fail(name + ".from and to must differ");
  w.from = *f;
  w.to = *t;
  return w;
}

// A list member: absent or null counts as empty.
Result<const boost::json::array*> listMember(const boost::json::object& obj, std::string_view key) {
  static const boost::json::array empty;
  const auto* v = obj.if_contains(key);
  if (!v || v->is_null()) return &empty;
  if (!v->is_array()) return fail(std::string(key) + " must be a list");
  return &v->get_array();
}

struct Local {
  ScheduleDate date;
  int weekday = 0;  // 0 Monday
  int minute = 0;
  long offset = 0;  // seconds east of UTC
};

Local localAt(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return {{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday}, (tm.tm_wday + 6) % 7, tm.tm_hour * 60 + tm.tm_min,
          tm.tm_gmtoff};
}

std::chrono::sys_days toDays(const ScheduleDate& d) {
  return std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(d.year), std::chrono::month(unsigned(d.month)),
                                                           std::chrono::day(unsigned(d.day))});
}

// The instant of a wall-clock time read with the given daylight-saving flag; for a
// time that exists once both flags give it (one of them possibly shifted by the
// offset change, which only adds a harmless candidate).
std::optional<std::time_t> instantOf(std::chrono::sys_days day, int minute, int isdst) {
  std::chrono::year_month_day ymd(day);
  std::tm tm{};
  tm.tm_year = int(ymd.year()) - 1900;
  tm.tm_mon = int(unsigned(ymd.month())) - 1;
  tm.tm_mday = int(unsigned(ymd.day()));
  tm.tm_hour = minute / 60;
  tm.tm_min = minute % 60;
  tm.tm_isdst = isdst;
  std::time_t t = std::mktime(&tm);
  if (t == std::time_t(-1)) return std::nullopt;
  return t;
}

}  // namespace

bool Schedule::isOn(std::time_t t) const {
  if (alwaysOn()) return true;
  Local l = localAt(t);
  if (std::find(offDates.begin(), offDates.end(), l.date) != offDates.end()) return false;
  const auto today = std::uint8_t(1u << l.weekday);
  const auto yesterday = std::uint8_t(1u << ((l.weekday + 6) % 7));
  for (const ScheduleWindow& w : on) {
    if (w.from < w.to) {
      if ((w.days & today) && l.minute >= w.from && l.minute < w.to) return true;
    } else if (((w.days & today) && l.minute >= w.from) || ((w.days & yesterday) && l.minute < w.to)) {
      return true;
    }
  }
  return false;
}

std::optional<std::time_t> Schedule::nextChange(std::time_t t) const {
  if (alwaysOn()) return std::nullopt;
  const Local now = localAt(t);
  const auto today = toDays(now.date);
  int ahead = lookAheadDays;
  for (const ScheduleDate& d : offDates) {
    ahead = std::max(ahead, int((toDays(d) - today).count()) + lookAheadDays);
  }
  ahead = std::min(ahead, maxLookAheadDays);

  std::vector<int> minutes{0};
  for (const ScheduleWindow& w : on) {
    minutes.push_back(w.from);
    if (w.to < dayMinutes) minutes.push_back(w.to);
  }
  std::vector<std::time_t> candidates;
  candidates.reserve(std::size_t(ahead + 2) * minutes.size() * 2 + 8);
  for (int i = -1; i <= ahead; ++i) {
    const auto day = today + std::chrono::days(i);
    for (int m : minutes) {
      for (int isdst : {0, 1}) {
        if (auto c = instantOf(day, m, isdst); c && *c > t) candidates.push_back(*c);
      }
    }
  }
  // Offset changes, a day apart at most two, found to the second.
  const std::time_t end = t + std::time_t(ahead + 1) * 86400;
  for (std::time_t a = t; a < end; a += 86400) {
    std::time_t b = a + 86400;
    long oa = localAt(a).offset;
    if (localAt(b).offset == oa) continue;
    while (b - a > 1) {
      std::time_t mid = a + (b - a) / 2;
      (localAt(mid).offset == oa ? a : b) = mid;
    }
    candidates.push_back(b);
  }
  std::sort(candidates.begin(), candidates.end());
  const bool current = isOn(t);
  for (std::time_t c : candidates) {
    if (isOn(c) != current) return c;
  }
  return std::nullopt;
}

Result<Schedule> parseSchedule(std::string_view json) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(json, ec);
  if (ec) return fail("invalid JSON");
  const auto* obj = doc.if_object();
  if (!obj) return fail("schedule must be an object");
  Schedule s;
  auto on = listMember(*obj, "on");
  if (!on) return fail(on.error());
  for (std::size_t i = 0; i < (*on)->size(); ++i) {
    auto w = parseWindow((**on)[i], entry("on", i));
    if (!w) return fail(w.error());
    s.on.push_back(*w);
  }
  auto dates = listMember(*obj, "offDates");
  if (!dates) return fail(dates.error());
  for (std::size_t i = 0; i < (*dates)->size(); ++i) {
    const auto* text = (**dates)[i].if_string();
    auto d = text ? parseDate(*text) : std::nullopt;
    if (!d) return fail(entry("offDates", i) + " must be YYYY-MM-DD");
    s.offDates.push_back(*d);
  }
  return s;
}

std::string scheduleJSON(const Schedule& s) {
  std::string out;
  JsonWriter w(out);
  w.begin_object().key("on").begin_array();
  for (const ScheduleWindow& win : s.on) {
    w.begin_object().key("days").begin_array();
    for (std::size_t d = 0; d < dayNames.size(); ++d) {
      if (win.days & (1u << d)) w.string(dayNames[d]);
    }
    w.end_array().member("from", clockText(win.from)).member("to", clockText(win.to)).end_object();
  }
  w.end_array().key("offDates").begin_array();
  for (const ScheduleDate& d : s.offDates) w.string(dateText(d));
  w.end_array().end_object();
  return out;
}

}  // namespace ruk::kiosk
