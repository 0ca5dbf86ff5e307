/*
 * Writes and reads HTTP dates as seconds since 1970 in UTC. Reading tries three layouts in turn,
 * each with a fresh reader over the full text, because a reader consumes what it matches and
 * cannot go back. Within a layout the steps are chained with &&, so their order is the order of
 * the fields and the first mismatch abandons that layout. Once a layout fits, its fields are
 * checked as a calendar date and the result is final, even when that check fails.
 */
#include "internal/http/dates.hpp"

#include <chrono>
#include <cstdio>
#include <span>

#include "internal/common/text.hpp"

namespace ruk::http {

namespace {

// Sunday comes first to match the weekday number used as index in formatHttpDate. The entries are
// string literals, so their data() ends in a null and can be printed with %s.
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A strict reader of the three date forms HTTP allows.
class DateReader {
 public:
  explicit DateReader(std::string_view s) : s_(s) {}

  bool done() const { return s_.empty(); }

  // Consumes the text only on a match, so a caller may ignore false and treat the literal as
  // optional.
  bool literal(std::string_view l) {
    if (!s_.starts_with(l)) return false;
    s_.remove_prefix(l.size());
    return true;
  }

  // Index of the name that the text starts with, letter case ignored; -1 if none.
  int name(std::span<const std::string_view> names) {
    // A prefix is enough: "Sun" also matches the start of "Sunday", and the separator expected
    // next is what rejects it.
    for (std::size_t i = 0; i < names.size(); ++i) {
      std::string_view n = names[i];
      if (s_.size() >= n.size() && ascii_iequals(s_.substr(0, n.size()), n)) {
        s_.remove_prefix(n.size());
        return static_cast<int>(i);
      }
    }
    return -1;
  }

  // Exactly `width` digits, or one or two digits when width is 0.
  std::optional<int> number(int width) {
    auto digit = [&](std::size_t i) { return i < s_.size() && s_[i] >= '0' && s_[i] <= '9'; };
    // With width 0 the second character decides: "6 " reads one digit, "16" reads two.
    int n = width == 0 ? (digit(1) ? 2 : 1) : width;
    int value = 0;
    for (int i = 0; i < n; ++i) {
      // Nothing has been consumed yet at this point, so a failed read leaves the text as it was.
      if (!digit(static_cast<std::size_t>(i))) return std::nullopt;
      value = value * 10 + (s_[static_cast<std::size_t>(i)] - '0');
    }
    s_.remove_prefix(static_cast<std::size_t>(n));
    return value;
  }

  // "15:04:05", an hour of one or two digits, with a fraction of the second allowed.
  bool clock(int& h, int& m, int& sec) {
    auto hh = number(0);
    if (!hh || !literal(":")) return false;
    auto mm = number(2);
    if (!mm || !literal(":")) return false;
    auto ss = number(2);
    if (!ss) return false;
    // A fraction counts only if a digit follows the mark. Its digits are skipped, so the time is
    // cut to whole seconds.
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && s_[1] >= '0' && s_[1] <= '9') {
      s_.remove_prefix(1);
      while (!s_.empty() && s_[0] >= '0' && s_[0] <= '9') s_.remove_prefix(1);
    }
    h = *hh, m = *mm, sec = *ss;
    // The outputs are already written when the range check fails, so they mean something only
    // after true. A second of 60 is refused.
    return h < 24 && m < 60 && sec < 60;
  }

  // A zone abbreviation; only "GMT+h" moves the time, other names count as UTC.
  std::optional<int> zone() {
    if (literal("UTC")) return 0;
    if (literal("GMT")) {
      // "GMT+2" gives 7200 and plain "GMT" gives 0. In "GMT+24" the hours are out of range and
      // stay unread, so the caller's done() fails.
      int offset = signedHours();
      return offset * 3600;
    }
    // These names contain a lower-case letter, which would end the capital-letter count below too
    // early.
    if (s_.starts_with("ChST") || s_.starts_with("MeST")) {
      s_.remove_prefix(4);
      return 0;
    }
    // A bare sign with hours, such as "+03", is accepted as a zone name but does not move the
    // time.
    if (!s_.empty() && (s_[0] == '+' || s_[0] == '-')) {
      if (signedLength() == 0) return std::nullopt;
      s_.remove_prefix(signedLength());
      return 0;
    }
    // Counting goes up to six so that a longer run is seen as too long instead of being taken for
    // a five-letter name.
    std::size_t upper = 0;
    while (upper < 6 && upper < s_.size() && s_[upper] >= 'A' && s_[upper] <= 'Z') ++upper;
    bool ok = upper == 3 || (upper == 4 && (s_[3] == 'T' || s_.starts_with("WITA"))) ||
              (upper == 5 && s_[4] == 'T');
    if (!ok) return std::nullopt;
    s_.remove_prefix(upper);
    return 0;
  }

 private:
  // Length of "+h" or "-hh" (hours up to 23) at the start, 0 if there is none.
  std::size_t signedLength() const {
    if (s_.empty() || (s_[0] != '+' && s_[0] != '-')) return 0;
    std::size_t n = 1;
    int value = 0;
    while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9' && value <= 23) value = value * 10 + (s_[n++] - '0');
    return n == 1 || value > 23 ? 0 : n;
  }

  int signedHours() {
    std::size_t n = signedLength();
    if (n == 0) return 0;
    int value = 0;
    for (std::size_t i = 1; i < n; ++i) value = value * 10 + (s_[i] - '0');
    if (s_[0] == '-') value = -value;
    s_.remove_prefix(n);
    return value;
  }

  std::string_view s_;
};

std::optional<std::int64_t> toSeconds(int y, int mon, int d, int h, int m, int s, int offset) {
  using namespace std::chrono;
  year_month_day ymd{year{y}, month{static_cast<unsigned>(mon)}, day{static_cast<unsigned>(d)}};
  // Refuses days the month does not have, such as 31 April or 29 February outside a leap year.
  if (!ymd.ok()) return std::nullopt;
  // The offset is subtracted to reach UTC. For 6 November 1994 08:49:37 the sum is 9075 * 86400 +
  // 31777 = 784111777.
  return sys_days{ymd}.time_since_epoch().count() * std::int64_t{86400} + h * 3600 + m * 60 + s - offset;
}

}  // namespace

std::string formatHttpDate(std::int64_t seconds) {
  using namespace std::chrono;
  sys_seconds t{std::chrono::seconds{seconds}};
  // floor rounds down, so times before 1970 keep a non-negative time of day: -1 prints as "Wed, 31
  // Dec 1969 23:59:59 GMT".
  sys_days day = floor<days>(t);
  year_month_day ymd{day};
  hh_mm_ss hms{t - day};
  char out[64];
  std::snprintf(out, sizeof out, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kShortDays[weekday{day}.c_encoding()].data(), static_cast<unsigned>(ymd.day()),
                kMonths[static_cast<unsigned>(ymd.month()) - 1].data(), static_cast<int>(ymd.year()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  int h = 0, m = 0, s = 0;
  {
    DateReader r(text);
    std::optional<int> d, y;
    int mon = -1;
    // The weekday has to be a known name but is not compared with the date.
    if (r.name(kShortDays) >= 0 && r.literal(", ") && (d = r.number(2)) && r.literal(" ") &&
        (mon = r.name(kMonths)) >= 0 && r.literal(" ") && (y = r.number(4)) && r.literal(" ") && r.clock(h, m, s) &&
        r.literal(" GMT") && r.done()) {
      return toSeconds(*y, mon + 1, *d, h, m, s, 0);
    }
  }
  {
    DateReader r(text);
    std::optional<int> d, y, offset;
    int mon = -1;
    if (r.name(kLongDays) >= 0 && r.literal(", ") && (d = r.number(2)) && r.literal("-") &&
        (mon = r.name(kMonths)) >= 0 && r.literal("-") && (y = r.number(2)) && r.literal(" ") && r.clock(h, m, s) &&
        r.literal(" ") && (offset = r.zone()) && r.done()) {
      // Two-digit years from 69 up belong to the 1900s: 69 is 1969, 68 is 2068.
      return toSeconds(*y + (*y >= 69 ? 1900 : 2000), mon + 1, *d, h, m, s, *offset);
    }
  }
  {
    DateReader r(text);
    std::optional<int> d, y;
    int mon = -1;
    if (r.name(kShortDays) >= 0 && r.literal(" ") && (mon = r.name(kMonths)) >= 0 && r.literal(" ")) {
      // In "Nov  6" this takes the second space; in "Nov 16" it takes nothing and number(0) reads
      // both digits.
      r.literal(" ");  // a day below 10 may be padded with a space
      if ((d = r.number(0)) && r.literal(" ") && r.clock(h, m, s) && r.literal(" ") && (y = r.number(4)) &&
          r.done()) {
        return toSeconds(*y, mon + 1, *d, h, m, s, 0);
      }
    }
  }
  return std::nullopt;
}

}  // namespace ruk::http
