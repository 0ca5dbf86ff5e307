#include "internal/http/ranges.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ruk::http {
namespace {

using enum RangeKind;

const char* name(RangeKind k) {
  switch (k) {
    case whole: return "whole";
    case single: return "single";
    case multiple: return "multiple";
    case invalid: return "invalid";
    case unsatisfiable: return "unsatisfiable";
  }
  return "?";
}

TEST(Ranges, Parse) {
  struct Case {
    std::string header;
    std::int64_t size;
    RangeKind kind;
    std::vector<ByteRange> ranges = {};
  };
  const std::vector<Case> cases = {
      // Nothing to honour.
      {"", 10, whole},
      {"bytes=", 10, whole},
      {"bytes= , ,", 10, whole},
      // One range: closed, open, suffix, clipped to the end, blanks around the parts.
      {"bytes=2-4", 10, single, {{2, 3}}},
      {"bytes=0-0", 10, single, {{0, 1}}},
      {"bytes=7-", 10, single, {{7, 3}}},
      {"bytes=-3", 10, single, {{7, 3}}},
      {"bytes=-30", 10, single, {{0, 10}}},
      {"bytes=8-20", 10, single, {{8, 2}}},
      {"bytes=9-9223372036854775807", 10, single, {{9, 1}}},
      {"bytes= 2 - 4 ,", 10, single, {{2, 3}}},
      {"bytes=\t-3\r\n", 10, single, {{7, 3}}},
      {"bytes=+2-+4", 10, single, {{2, 3}}},
      {"bytes=-+3", 10, single, {{7, 3}}},
      // Several, in the order asked; ranges that select no byte are dropped.
      {"bytes=0-1,5-6", 10, multiple, {{0, 2}, {5, 2}}},
      {"bytes=5-6,0-1", 10, multiple, {{5, 2}, {0, 2}}},
      {"bytes=0-2,1-3", 10, multiple, {{0, 3}, {1, 3}}},  // overlapping, still no more than the content
      {"bytes=20-, 1-1", 10, single, {{1, 1}}},
      {"bytes=10-,-0,9-", 10, single, {{9, 1}}},
      {"bytes=-0,0-0,-1", 10, multiple, {{0, 1}, {9, 1}}},
      // More bytes than the content holds: the whole content.
      {"bytes=0-9,0-9", 10, whole},
      {"bytes=0-5,3-", 10, whole},
      {"bytes=-6,-5", 10, whole},
      {"bytes=0-9", 10, single, {{0, 10}}},  // exactly the content is still a range
      // Nothing selected.
      {"bytes=10-", 10, unsatisfiable},
      {"bytes=20-30", 10, unsatisfiable},
      {"bytes=-0", 10, unsatisfiable},
      {"bytes=-5", 0, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},
      {"bytes=-0,10-,", 10, unsatisfiable},
      // Malformed, anywhere in the list.
      {"items=0-1", 10, invalid},
      {"Bytes=0-1", 10, invalid},
      {"bytes 0-1", 10, invalid},
      {"bytes=1", 10, invalid},
      {"bytes=5-2", 10, invalid},
      {"bytes=-", 10, invalid},
      {"bytes=--3", 10, invalid},
      {"bytes=-3-", 10, invalid},
      {"bytes=a-3", 10, invalid},
      {"bytes=1-b", 10, invalid},
      {"bytes=1-2x", 10, invalid},
      {"bytes=-1-2", 10, invalid},
      {"bytes=3--1", 10, invalid},
      {"bytes=9223372036854775808-", 10, invalid},  // past 64 bits
      {"bytes=-9223372036854775808", 10, invalid},
      {"bytes=0-1,x", 10, invalid},
      {"bytes=20-,5-2", 10, invalid},  // invalid outranks unsatisfiable
      {"bytes=20-3", 10, unsatisfiable},  // the end of a range past the end is never read
      {"bytes=0-x", 0, unsatisfiable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.header + "\" over " + std::to_string(c.size));
    RangeOutcome got = parseRange(c.header, c.size);
    EXPECT_STREQ(name(got.kind), name(c.kind));
    EXPECT_EQ(got.ranges, c.ranges);
  }
}

TEST(Ranges, ContentRangeNamesFirstAndLastByte) {
  EXPECT_EQ((ByteRange{0, 1}.contentRange(1)), "bytes 0-0/1");
  EXPECT_EQ((ByteRange{7, 3}.contentRange(10)), "bytes 7-9/10");
}

}  // namespace
}  // namespace ruk::http
