#pragma once
// HTTP dates: the IMF-fixdate that Date and Last-Modified carry, and a strict reader of
// the three forms a client may send in If-Modified-Since, If-Unmodified-Since and If-Range.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ruk::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for whole seconds since the epoch.
std::string formatHttpDate(std::int64_t seconds);

// Seconds since the epoch of "Mon, 02 Jan 2006 15:04:05 GMT", "Monday, 02-Jan-06
// 15:04:05 MST" or "Mon Jan _2 15:04:05 2006"; none for anything else. Day and month
// names ignore letter case; the weekday is not checked against the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text);

}  // namespace ruk::http
