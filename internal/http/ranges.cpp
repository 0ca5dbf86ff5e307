#include "internal/http/ranges.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "internal/http/codec.hpp"

namespace ruk::http {

namespace {

// A decimal integer with an optional sign that fits in 64 bits.
std::optional<std::int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
}

RangeOutcome fail(RangeKind kind) { return {kind, {}}; }

}  // namespace

std::string ByteRange::contentRange(std::int64_t size) const {
  return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size);
}

RangeOutcome parseRange(std::string_view s, std::int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return {RangeKind::whole, {}};
  if (!s.starts_with("bytes=")) return fail(RangeKind::invalid);
  s.remove_prefix(6);
  bool no_overlap = false;
  for (;;) {
    std::size_t comma = s.find(',');
    std::string_view ra = trimOWS(s.substr(0, comma));
    if (!ra.empty()) {
      std::size_t dash = ra.find('-');
      if (dash == std::string_view::npos) return fail(RangeKind::invalid);
      std::string_view start = trimOWS(ra.substr(0, dash)), end = trimOWS(ra.substr(dash + 1));
      ByteRange r{};
      if (start.empty()) {
        // "-n": the last n bytes.
        if (end.empty() || end[0] == '-') return fail(RangeKind::invalid);
        auto n = parseInt(end);
        if (!n || *n < 0) return fail(RangeKind::invalid);
        std::int64_t take = std::min(*n, size);
        if (take == 0) {
          // "-0", or any suffix of an empty file, selects no byte: like a range past the end.
          no_overlap = true;
        } else {
          r.start = size - take;
          r.length = take;
          ranges.push_back(r);
        }
      } else {
        auto first = parseInt(start);
        if (!first || *first < 0) return fail(RangeKind::invalid);
        if (*first >= size) {
          no_overlap = true;
        } else {
          r.start = *first;
          if (end.empty()) {
            r.length = size - r.start;
          } else {
            auto last = parseInt(end);
            if (!last || r.start > *last) return fail(RangeKind::invalid);
            r.length = std::min(*last, size - 1) - r.start + 1;
          }
          ranges.push_back(r);
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  if (no_overlap && ranges.empty()) return fail(RangeKind::unsatisfiable);
  if (ranges.empty()) return {RangeKind::whole, {}};
  // More bytes asked for than the content holds: a confused or hostile client gets it whole.
  // Each length is at most size, so the sum stops short of overflowing.
  std::int64_t sum = 0;
  for (const ByteRange& r : ranges) {
    sum += r.length;
    if (sum > size) return {RangeKind::whole, {}};
  }
  RangeKind kind = ranges.size() == 1 ? RangeKind::single : RangeKind::multiple;
  return {kind, std::move(ranges)};
}

}  // namespace ruk::http
