/*
 * Checks formatHttpDate and parseHttpDate against fixed pairs of seconds and text, then against
 * each other. The fixed tables are needed because the round trip alone would pass if both
 * functions shared the same mistake. The tests share no state, and EXPECT_EQ lets a loop go on
 * after a mismatch, so one run reports every failing row.
 */
#include "internal/http/dates.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ruk::http {
namespace {

// The rows sit on edges of the calendar arithmetic. For -1, division that truncates toward zero
// would give day 0 and the wrong date; rounding down gives day -1, second 86399, which is 23:59:59
// on 31 Dec 1969. 1709251199 is the last second of a leap day, and the 9999 row is the last second
// that fits a four-digit year.
TEST(Dates, Format) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {0, "Thu, 01 Jan 1970 00:00:00 GMT"},
           {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},
           {1136214245, "Mon, 02 Jan 2006 15:04:05 GMT"},
           {1700000000, "Tue, 14 Nov 2023 22:13:20 GMT"},
           {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
           {1709251199, "Thu, 29 Feb 2024 23:59:59 GMT"},
           {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
       }) {
    EXPECT_EQ(formatHttpDate(c.seconds), c.text) << c.seconds;
  }
}

TEST(Dates, Parse) {
  // Expected values are worked out from t: hour 2 instead of 22 is 20 * 3600 = 72000 seconds
  // earlier, 1699928000. A zone of GMT+1 means the clock runs ahead of UTC, so the hour is
  // subtracted: t - 3600.
  constexpr std::int64_t t = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT
  struct Case {
    std::string text;
    // Empty means the text must be refused. No number could stand for that, since -1 is itself a
    // valid result, one second before the epoch.
    std::optional<std::int64_t> seconds;
  };
  const std::vector<Case> cases = {
      // IMF-fixdate.
      {"Tue, 14 Nov 2023 22:13:20 GMT", t},
      {"TUE, 14 nov 2023 22:13:20 GMT", t},  // names ignore letter case
      {"Sun, 14 Nov 2023 22:13:20 GMT", t},  // the weekday is not checked
      {"Tue, 14 Nov 2023 2:13:20 GMT", 1699928000},
      {"Tue, 14 Nov 2023 22:13:20.75 GMT", t},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Tue, 14 Nov 2023 22:13:20 gmt", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 UTC", std::nullopt},
      {"Tue, 4 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 23 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13 GMT", std::nullopt},
      {"Tue,14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20 GMT ", std::nullopt},
      {" Tue, 14 Nov 2023 22:13:20 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:20. GMT", std::nullopt},
      // Out of range fields.
      {"Thu, 31 Feb 2024 00:00:00 GMT", std::nullopt},
      {"Thu, 29 Feb 2023 00:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 24:00:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:60:00 GMT", std::nullopt},
      {"Tue, 14 Nov 2023 22:13:60 GMT", std::nullopt},
      {"Tue, 00 Nov 2023 22:13:20 GMT", std::nullopt},
      // RFC 850: two-digit years from 69 are 19xx, below are 20xx; a zone name counts as
      // UTC except GMT with an hour offset.
      {"Tuesday, 14-Nov-23 22:13:20 GMT", t},
      {"tuesday, 14-NOV-23 22:13:20 UTC", t},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 31-Dec-69 23:59:59 GMT", -1},
      {"Sunday, 01-Jan-68 00:00:00 GMT", 3092601600},
      {"Tuesday, 14-Nov-23 22:13:20 GMT+1", t - 3600},
      {"Tuesday, 14-Nov-23 22:13:20 GMT-02", t + 7200},
      {"Tuesday, 14-Nov-23 22:13:20 GMT+24", std::nullopt},
      {"Tuesday, 14-Nov-23 22:13:20 PST", t},
      {"Tuesday, 14-Nov-23 22:13:20 CEST", t},
      {"Tuesday, 14-Nov-23 22:13:20 AKDT", t},
      {"Tuesday, 14-Nov-23 22:13:20 WITA", t},
      {"Tuesday, 14-Nov-23 22:13:20 ChST", t},
      {"Tuesday, 14-Nov-23 22:13:20 +01", t},
      {"Tuesday, 14-Nov-23 22:13:20 +0100", std::nullopt},
      {"Tuesday, 14-Nov-23 22:13:20 ABCD", std::nullopt},
      {"Tuesday, 14-Nov-23 22:13:20 Z", std::nullopt},
      {"Tuesday, 14-Nov-23 22:13:20", std::nullopt},
      {"Tue, 14-Nov-23 22:13:20 GMT", std::nullopt},
      {"Tuesday, 14-Nov-2023 22:13:20 GMT", std::nullopt},
      // asctime: the day padded with a space, or not.
      {"Tue Nov 14 22:13:20 2023", t},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Nov   6 08:49:37 1994", std::nullopt},
      {"Tue Nov 14 22:13:20 23", std::nullopt},
      {"Tue Nov 14 22:13:20 2023 GMT", std::nullopt},
      // Not a date.
      {"", std::nullopt},
      {"yesterday", std::nullopt},
      {"1700000000", std::nullopt},
      {"\"etag\"", std::nullopt},
  };
  // The quotes make a leading or trailing space visible in the failure message.
  for (const Case& c : cases) EXPECT_EQ(parseHttpDate(c.text), c.seconds) << '"' << c.text << '"';
}

// Each step adds 13 days, 1 hour and 1 second, so weekday, hour and second all shift from one
// sample to the next, over about 2270 samples from late 1968 to late 2049.
TEST(Dates, ParseReadsWhatFormatWrites) {
  // Every weekday and month, leap days and the turn of the year among them.
  for (std::int64_t s = -86400LL * 400; s < 86400LL * 365 * 80; s += 86400LL * 13 + 3601) {
    // A refused text fails here too, as an empty optional never equals a number.
    EXPECT_EQ(parseHttpDate(formatHttpDate(s)), s) << formatHttpDate(s);
  }
}

}  // namespace
}  // namespace ruk::http
