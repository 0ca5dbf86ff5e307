/*
 * Checks the HTTP text helpers against tables of inputs and expected results, covering well-formed
 * values and the refusals. The cases mark where similar functions part ways, such as the blank in
 * paths and in queries. Each table row is passed to the failure message by its input, so a failing
 * row can be found at once.
 */
#include "internal/http/codec.hpp"

#include <gtest/gtest.h>

namespace ruk::http {
namespace {

// Both decoders run over the same rows, so they must agree on which escapes are malformed even
// where their output differs.
TEST(Codec, Unescape) {
  struct Case {
    const char* in;
    bool ok;
    const char* path;   // unescape_path
    const char* query;  // queryUnescape: "+" is a blank there only
  } cases[] = {
      {"/a%20b", true, "/a b", "/a b"},
      {"/a+b", true, "/a+b", "/a b"},
      {"%2F%2f", true, "//", "//"},
      {"%e2%82%ac", true, "\xe2\x82\xac", "\xe2\x82\xac"},
      {"%", false, "", ""},
      {"%4", false, "", ""},
      {"%zz", false, "", ""},
      {"a%4g", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string path, query;
    EXPECT_EQ(unescape_path(c.in, path), c.ok) << c.in;
    EXPECT_EQ(queryUnescape(c.in, query), c.ok) << c.in;
    // The output is unspecified after a failed decode, so it is compared only for rows that
    // succeed.
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.in;
      EXPECT_EQ(query, c.query) << c.in;
    }
  }
}

// The two-byte letters show that escaping works on UTF-8 bytes: "é" becomes "%C3%A9". Decoding the
// query text again must restore the input, which would fail if "&" or "=" were left bare or a
// blank were ambiguous.
TEST(Codec, Escape) {
  std::string q;
  queryEscape(q, "a b&c=d/é~");
  EXPECT_EQ(q, "a+b%26c%3Dd%2F%C3%A9~");
  EXPECT_EQ(escape_path("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
  std::string back;
  ASSERT_TRUE(queryUnescape(q, back));
  EXPECT_EQ(back, "a b&c=d/é~");
}

// The two empty results take different paths: 299 is in range but has no known phrase, while 42 is
// stopped by the range check.
TEST(Codec, ReasonPhrase) {
  EXPECT_EQ(reasonPhrase(200), "OK");
  EXPECT_EQ(reasonPhrase(301), "Moved Permanently");
  EXPECT_EQ(reasonPhrase(404), "Not Found");
  EXPECT_EQ(reasonPhrase(421), "Misdirected Request");
  EXPECT_EQ(reasonPhrase(431), "Request Header Fields Too Large");
  EXPECT_EQ(reasonPhrase(299), "");
  EXPECT_EQ(reasonPhrase(42), "");
}

// "[::1]" and "a:b:c" hold colons that are not port separators and must come back unchanged.
TEST(Codec, RequestHostWithoutPort) {
  struct Case {
    const char* in;
    const char* host;
  } cases[] = {
      {"kiosk.local:8080", "kiosk.local"}, {"kiosk.local", "kiosk.local"}, {"[::1]:80", "[::1]"},
      {"[::1]", "[::1]"},                  {" 10.0.0.1:80 ", " 10.0.0.1"},  {"a:b:c", "a:b:c"},
  };
  for (const Case& c : cases) EXPECT_EQ(requestHostWithoutPort(c.in), c.host) << c.in;
}

TEST(Codec, BasicAuthorization) {
  struct Case {
    const char* in;
    bool ok;
    const char* user;
    const char* password;
  } cases[] = {
      {"Basic dXNlcjpwYXNz", true, "user", "pass"},
      {"basic   dXNlcjpwYXNz ", true, "user", "pass"},         // scheme in any case, blanks around
      {"Basic dTpwOnE=", true, "u", "p:q"},                     // split at the first colon only
      {"Basic dTpwOnE", true, "u", "p:q"},                      // padding left out
      {"Basic OnA=", true, "", "p"},                            // empty user name
      {"Basic dXNlcg==", false, "", ""},                        // no colon
      {"Basic dXNl*jpwYXNz", false, "", ""},                    // not base64
      {"Basic d", false, "", ""},                               // truncated
      {"Bearer dXNlcjpwYXNz", false, "", ""},
      {"Basic", false, "", ""},
      {"BasicdXNlcjpwYXNz", false, "", ""},
  };
  for (const Case& c : cases) {
    auto got = parseBasicAuthorization(c.in);
    // A mismatch ends the test here, so the reads through got below happen only when a value is
    // present and expected.
    ASSERT_EQ(got.has_value(), c.ok) << c.in;
    // Rows that are meant to fail have nothing more to compare.
    if (!got) continue;
    EXPECT_EQ(got->user, c.user) << c.in;
    EXPECT_EQ(got->password, c.password) << c.in;
  }
}

}  // namespace
}  // namespace ruk::http
