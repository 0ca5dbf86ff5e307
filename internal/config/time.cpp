// RFC 3339 times for lastModifiedAt.

#include <chrono>
#include <cstdio>

#include "internal/common/text.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

namespace chr = std::chrono;

Timestamp Timestamp::now_utc() {
  auto now = chr::system_clock::now().time_since_epoch();
  auto ns = chr::duration_cast<chr::nanoseconds>(now).count();
  Timestamp t;
  t.unix_seconds = ns / 1'000'000'000;
  t.nanos = static_cast<std::int32_t>(ns % 1'000'000'000);
  // Division and remainder truncate toward zero, so a clock before 1970 gives a negative
  // remainder. One is borrowed from the seconds to keep nanos in 0..999,999,999: -1 ns becomes -1
  // s plus 999,999,999 ns.
  if (t.nanos < 0) {
    t.nanos += 1'000'000'000;
    t.unix_seconds -= 1;
  }
  t.offset_seconds = 0;
  return t;
}

std::string format_rfc3339(const Timestamp& t) {
  // unix_seconds counts UTC, so the offset is added to get the wall-clock fields that are printed
  // beside it.
  std::int64_t local = t.unix_seconds + t.offset_seconds;
  std::int64_t days = local / 86400;
  std::int64_t rem = local % 86400;
  // Rounds the day down for times before 1970: a local value of -1 gives day -1 and second 86399,
  // printed as 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60), static_cast<int>(rem % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (t.nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09d", t.nanos);
    // Trailing zeros go, so 120,000,000 ns prints as ".12". The loop stops at a digit because
    // nanos is not zero here.
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  if (t.offset_seconds == 0) {
    out += 'Z';
  } else {
    int off = t.offset_seconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, off / 3600, off / 60 % 60);
    out += buf;
  }
  return out;
}

namespace {

// Reads n digits from pos without a bounds check, so the caller must have checked the length.
// After false, value may hold a partial number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& value) {
  value = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

Result<Timestamp> parse_rfc3339(std::string_view s) {
  auto bad = [&] { return fail("parsing time " + quote(s) + " as RFC 3339"); };
  // Nineteen characters of date and time plus at least one for the zone; this keeps the
  // fixed-position reads below in range.
  if (s.size() < 20) return bad();
  int year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return bad();
  }
  chr::year_month_day ymd{chr::year{year}, chr::month{static_cast<unsigned>(month)},
                          chr::day{static_cast<unsigned>(day)}};
  // ok() refuses days such as 30 February. A leap second written as 60 is refused too.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return bad();
    // Digits past nanoseconds are dropped.
    std::int32_t scale = 100'000'000;
    // The first digit weighs 100,000,000 and each next one a tenth of that, so ".5" gives
    // 500,000,000.
    for (std::size_t i = start; i < pos && i < start + 9; ++i, scale /= 10) nanos += (s[i] - '0') * scale;
  }
  std::int32_t offset = 0;
  std::string_view zone = s.substr(pos);
  // The zone must be the whole remainder, so trailing text fails here. The size test comes first
  // because it guards the indexing.
  if (zone != "Z") {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  std::int64_t days = chr::sys_days{ymd}.time_since_epoch().count();
  Timestamp t;
  // The offset is subtracted to reach UTC: 02:00:00+02:00 is stored as 00:00:00 with offset 7200,
  // which format_rfc3339 adds back.
  t.unix_seconds = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  t.nanos = nanos;
  t.offset_seconds = offset;
  return t;
}

}  // namespace ruk::config
