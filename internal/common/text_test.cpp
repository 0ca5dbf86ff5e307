#include "internal/common/text.hpp"

#include <gtest/gtest.h>

#include <string>

#include "internal/common/path.hpp"

namespace ruk {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAndInvalidBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\rx\r\n", "x"},
      // The non-ASCII White_Space characters, on either end.
      {"\u0085x\u00a0", "x"},
      {"\u1680\u2000x\u200a\u2028", "x"},
      {"\u2029\u202fx\u205f\u3000", "x"},
      {"\u3000 \u00a0", ""},
      // Inner white space stays.
      {"\u3000a\u3000b\u3000", "a\u3000b"},
      // Not White_Space: zero width space, byte order mark, Mongolian vowel separator.
      {"\u200bx\u200b", "\u200bx\u200b"},
      {"\ufeffx\ufeff", "\ufeffx\ufeff"},
      {"\u180ex", "\u180ex"},
      // Invalid UTF-8 stops the trim at the offending byte.
      {" \xff ", "\xff"},
      {"\xff x ", "\xff x"},
      {" x \xc2", "x \xc2"},
      // A lone continuation byte is not the tail of U+00A0 or U+3000.
      {"a \xa0", "a \xa0"},
      {"a\x80\x80", "a\x80\x80"},
      // Overlong encoding of a blank is invalid, not a blank.
      {"\xc0\xa0x", "\xc0\xa0x"},
      // A truncated U+3000 at the end.
      {"x \xe3\x80", "x \xe3\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    EXPECT_EQ(trim_space(c.in), c.want);
    EXPECT_EQ(is_blank(c.in), c.want.empty());
  }
}

TEST(Quote, EscapesQuotesBackslashesAndNonPrintable) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"victory", R"("victory")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {" ", R"(" ")"},
      // Printable non-ASCII text stays as it is.
      {"caff\u00e8 \u20ac \U0001F600", "\"caff\u00e8 \u20ac \U0001F600\""},
      // Non-ASCII spaces, format characters and C1 controls become escapes.
      {"\u00a0\u3000\u2028", R"("\u00a0\u3000\u2028")"},
      {"\u0085\u200b\ufeff", R"("\u0085\u200b\ufeff")"},
      {"\U000F0000", R"("\U000f0000")"},
      // Invalid bytes are written one by one.
      {"a\xff\xc3", R"("a\xff\xc3")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(quote(c.in), c.want);
  }
}

TEST(CleanPath, Lexical) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"a/b/c", "a/b/c"},
      {"..", ".."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"a/b/c/", "a/b/c"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc//", "/abc"},
      // "." elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // ".." elements.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
      {"/home/u/.config//ruk-kiosk/./config.json", "/home/u/.config/ruk-kiosk/config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(clean_path(c.in), c.want);
  }
}

}  // namespace
}  // namespace ruk
