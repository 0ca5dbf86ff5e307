#pragma once
// Byte ranges: what a Range header selects from content of a known size. The caller
// turns the kind into a reply (206, a multipart 206, 416 or the whole content).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruk::http {

struct ByteRange {
  std::int64_t start;
  std::int64_t length;  // at least 1

  // "bytes 2-4/10" for the Content-Range header or a multipart part.
  std::string contentRange(std::int64_t size) const;

  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

enum class RangeKind {
  whole,          // no range to honour: serve the whole content
  single,         // exactly one range
  multiple,       // two or more ranges, in the order asked
  invalid,        // a malformed header
  unsatisfiable,  // well formed, but no range selects a byte of the content
};

struct RangeOutcome {
  RangeKind kind;
  std::vector<ByteRange> ranges;  // filled for single and multiple only
};

// The ranges of a "bytes=" header value over content of `size` bytes. An empty value,
// or one with no range in it ("bytes=", "bytes= ,"), asks for the whole content.
// Rules:
// - "a-b" is clipped to the content, "a-" runs to its end, "-n" is the last n bytes;
// - a range starting at or past the end (its end left unread), "-0", and any suffix of
//   empty content select no byte and are dropped; only when every range is dropped is
//   that unsatisfiable;
// - anything malformed (another unit, a range without a dash or without a number,
//   b < a, a number that is not a decimal integer or overflows 64 bits) makes the whole
//   header invalid, whatever came before it;
// - ranges that add up to more bytes than the content holds are ignored (whole content),
//   so that asking for the same bytes many times cannot make the reply outgrow the content.
RangeOutcome parseRange(std::string_view header, std::int64_t size);

}  // namespace ruk::http
