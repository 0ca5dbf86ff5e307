/*
 * Checks the string escapes and the writer's layout against exact expected texts. The escape cases
 * run through a table, while one sample document is written in compact and in indented form, so
 * that both must agree on content and order and differ only in white space.
 */
#include "internal/common/json_writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "internal/common/text.hpp"

namespace ruk {
namespace {

TEST(AppendJsonString, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      // DEL needs no escape.
      {"\x7f", "\"\x7f\""},
      // HTML-sensitive characters.
      {"<a href='x?a=1&b=2'>", R"("\u003ca href='x?a=1\u0026b=2'\u003e")"},
      // Line and paragraph separators; other non-ASCII text as it is.
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caff\u00e8 \u20ac \U0001F600 \u00a0", "\"caff\u00e8 \u20ac \U0001F600 \u00a0\""},
      // Each invalid byte becomes U+FFFD: stray, truncated, overlong, surrogate, above U+10FFFF.
      {"a\xffz", R"("a\ufffdz")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc3(", R"("\ufffd(")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82<", R"("\ufffd\ufffd\u003c")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.in));
    // Starting from a non-empty string shows that the function appends and keeps what was there.
    std::string out = "prefix";
    append_json_string(out, c.in);
    EXPECT_EQ(out, "prefix" + c.want);
  }
}

// Writes one document exercising nesting, empty containers and every value kind.
void write_sample(JsonWriter& w) {
  w.begin_object();
  // A literal needs the const char* overload: without it the pointer would convert to bool ahead
  // of string_view, and true would be written.
  w.member("s", "x<y");
  // The longest integer, 20 characters with its sign, which must fit the writer's buffer.
  w.member("n", std::numeric_limits<std::int64_t>::min());
  // An int has its own overload, since bool and std::int64_t would otherwise be equally good
  // matches and the call would not compile.
  w.member("i", -7);
  w.member("t", true);
  w.key("a").begin_array().boolean(false).null().begin_object().member("k", "v").end_object().end_array();
  w.key("o").begin_object().key("in").begin_array().integer(1).integer(2).end_array().end_object();
  w.key("eo").begin_object().end_object();
  w.key("ea").begin_array().end_array();
  // Raw text is copied unchanged, so it stays on one line even in the indented form.
  w.key("r").raw(R"({"x":[1]})");
  // Keys go through the same escapes as values.
  w.key("k\"&").string("");
  w.end_object();
}

TEST(JsonWriter, Compact) {
  std::string out;
  JsonWriter w(out);
  write_sample(w);
  EXPECT_EQ(out,
            R"({"s":"x\u003cy","n":-9223372036854775808,"i":-7,"t":true,"a":[false,null,{"k":"v"}],)"
            R"("o":{"in":[1,2]},"eo":{},"ea":[],"r":{"x":[1]},"k\"\u0026":""})");
}

TEST(JsonWriter, Indented) {
  std::string out;
  JsonWriter w(out, 2);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"s\": \"x\\u003cy\",\n"
            "  \"n\": -9223372036854775808,\n"
            "  \"i\": -7,\n"
            "  \"t\": true,\n"
            "  \"a\": [\n"
            "    false,\n"
            "    null,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    }\n"
            "  ],\n"
            "  \"o\": {\n"
            "    \"in\": [\n"
            "      1,\n"
            "      2\n"
            "    ]\n"
            "  },\n"
            "  \"eo\": {},\n"
            "  \"ea\": [],\n"
            "  \"r\": {\"x\":[1]},\n"
            "  \"k\\\"\\u0026\": \"\"\n"
            "}");
}

TEST(JsonWriter, TopLevelArrayAndIndentWidth) {
  std::string out;
  JsonWriter w(out, 4);
  // The nested empty array stays "[]", and the item after it still gets its comma because the
  // outer container has its own flag.
  w.begin_array().string("a").begin_array().end_array().integer(0).end_array();
  EXPECT_EQ(out, "[\n    \"a\",\n    [],\n    0\n]");
}

}  // namespace
}  // namespace ruk
