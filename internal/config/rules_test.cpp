#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "internal/common/text.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

[[maybe_unused]] static void PrintTo(const Config& c, std::ostream* os) { *os << to_json(c); }
[[maybe_unused]] static void PrintTo(const Content& c, std::ostream* os) {
  *os << "{" << quote(c.ID) << " " << quote(c.Name) << " " << quote(c.URL) << " " << c.DurationSeconds << " "
      << c.Enabled << " " << c.Persist << "}";
}

namespace {

// An entry with only an address and a duration.
Content entry(std::string url, std::int32_t duration = 0) {
  return Content{"", "", std::move(url), duration, false, false};
}

// The error text, or "" for success.
std::string message(const Status& st) { return st ? std::string() : st.error().text(); }

TEST(Rules, AddressTests) {
  struct Case {
    std::string text;
    bool absolute;
    bool sound;
  };
  const Case cases[] = {
      {"https://example.test/a.wav", true, true},
      {"HTTPS://EXAMPLE.TEST/A.WAV", true, true},
      {"Http://example.test", true, true},
      {"https://", true, true},  // empty host
      {"http:", true, true},     // no host needed
      {"http://example.test:8080/x?q=%zz", true, true},  // the query is not examined
      {"http://example.test:/", true, true},
      {"http://[::1]:8080/", true, true},
      {"http://user:p%20w@example.test/", true, true},
      {"https://example.test/a%20b", true, true},
      {"mailto:someone@example.test", true, false},
      {"file:///var/lib/kiosk/index.html", true, false},
      {"about:blank", true, false},
      {"data:text/html,<p>hi</p>", true, false},
      {"ftp://example.test/a.wav", true, false},
      {"/kiosk/assets/", false, true},
      {"/kiosk/assets/sounds/victory.wav", false, true},
      {"/kiosk/assets/%zz", false, true},  // anything after the prefix
      {"/kiosk/assets", false, false},
      {"/kiosk/assetsx/a.wav", false, false},
      {"/absolute/path", false, false},
      {"example.test/page", false, false},
      {"//example.test/page", false, false},
      {"", false, false},
      {":foo", false, false},
      {"1http://example.test/", false, false},
      {" https://example.test/", false, false},
      {"http://exa mple.test/", false, false},   // blank in the host
      {"http://example.test:8o/", false, false},  // letter in the port
      {"http://us er@example.test/", false, false},
      {"https://example.test/%zz", false, false},
      {"https://example.test/a%2", false, false},
      {"https://example.test/\x01", false, false},
      {"https://example.test/\x7f", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(quote(c.text));
    EXPECT_EQ(isAbsoluteURL(c.text), c.absolute);
    EXPECT_EQ(isSoundURL(c.text), c.sound);
  }
}

TEST(Rules, ValidateMessagesInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string want;  // empty when valid
  };
  const Case cases[] = {
      {"default", [](Config&) {}, ""},
      {"blank kiosk id and frame", [](Config& c) { c.KioskID = " \u3000"; c.FrameURL = "\u00a0"; },
       "kioskId is required"},
      {"empty kiosk id", [](Config& c) { c.KioskID = ""; }, "kioskId is required"},
      {"blank frame", [](Config& c) { c.FrameURL = "\t"; }, "frameUrl is required"},
      {"relative frame", [](Config& c) { c.FrameURL = "example.test"; },
       "frameUrl must be an absolute URL or about:blank"},
      // The address checks see the untrimmed text.
      {"frame with blank", [](Config& c) { c.FrameURL = " about:blank"; },
       "frameUrl must be an absolute URL or about:blank"},
      {"bad frame before bad content", [](Config& c) { c.FrameURL = "/x"; c.Contents = {entry("/y")}; },
       "frameUrl must be an absolute URL or about:blank"},
      {"content without url", [](Config& c) { c.Contents = {entry(" ")}; }, "contents[0].url is required"},
      {"relative content before missing one",
       [](Config& c) { c.Contents = {entry("/relative"), entry("")}; },
       "contents[0].url must be an absolute URL"},
      {"second content relative",
       [](Config& c) { c.Contents = {entry("https://a"), entry("page.html")}; },
       "contents[1].url must be an absolute URL"},
      {"negative duration before a later missing url",
       [](Config& c) { c.Contents = {entry("https://a", -1), entry("")}; },
       "contents[0].durationSeconds must be greater than or equal to 0"},
      {"missing url before negative duration",
       [](Config& c) { c.Contents = {entry("", -1)}; }, "contents[0].url is required"},
      {"bad content before bad management",
       [](Config& c) { c.Contents = {entry("x")}; c.ManagementURL = "y"; },
       "contents[0].url must be an absolute URL"},
      {"accepted contents and repeats",
       [](Config& c) {
         c.Contents = {{"a", "", "mailto:someone@example.test", 0, false, false},
                       {"a", "", "file:///srv/page.html", 2147483647, true, true},
                       {"", "", "https://", 0, true, false}};
         c.ChromiumPath = "relative/chromium";
         c.ChromiumArgs = {"", " "};
         c.Name = "";
       },
       ""},
      {"management blank", [](Config& c) { c.ManagementURL = " "; }, "managementUrl must be an absolute URL"},
      {"management relative", [](Config& c) { c.ManagementURL = "10.0.0.5"; },
       "managementUrl must be an absolute URL"},
      {"management absolute", [](Config& c) { c.ManagementURL = "http://10.0.0.5:8080/"; }, ""},
      {"bad management before bad sound",
       [](Config& c) { c.ManagementURL = "x"; c.Sounds["a"] = "ftp://x"; }, "managementUrl must be an absolute URL"},
      {"empty sound key", [](Config& c) { c.Sounds[""] = "/kiosk/assets/x.wav"; }, "sound key is required"},
      {"blank sound key", [](Config& c) { c.Sounds["\u3000"] = "/kiosk/assets/x.wav"; }, "sound key is required"},
      {"quoted sound key", [](Config& c) { c.Sounds = {{"a\"b", "ftp://x"}}; },
       R"(sounds["a\"b"] must be an absolute http/https URL or a /kiosk/assets/ path)"},
      {"sound key with escapes", [](Config& c) { c.Sounds = {{"t\\ab\t\u00a0", "/kiosk/assets"}}; },
       R"(sounds["t\\ab\t\u00a0"] must be an absolute http/https URL or a /kiosk/assets/ path)"},
      {"sound value with blank", [](Config& c) { c.Sounds = {{"bell", " /kiosk/assets/bell.wav"}}; },
       R"(sounds["bell"] must be an absolute http/https URL or a /kiosk/assets/ path)"},
      {"sound values accepted",
       [](Config& c) { c.Sounds = {{"a", "/kiosk/assets/"}, {"b", "HTTPS://example.test/b.wav"}, {"c", "https://"}}; },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.change(cfg);
    const Config before = cfg;
    EXPECT_EQ(message(Validate(cfg)), c.want);
    EXPECT_EQ(cfg, before);
  }
}

TEST(Rules, NormalizeTrimsTextsAndSounds) {
  Config cfg;
  cfg.KioskID = "\u00a0kiosk 1\u3000";
  cfg.Name = "\u2028 Hall \u2029";
  cfg.FrameURL = " \t\u205f";
  cfg.ManagementURL = " http://10.0.0.5 ";
  cfg.ChromiumPath = "\n/usr/bin/chromium\r";
  cfg.Contents = {{" id ", "\u3000name\u3000", " https://a/ ", -3, true, false}, {"", "", " \u00a0 ", 7, false, true}};
  cfg.ChromiumArgs = {" --kiosk ", "", "\t"};
  cfg.Sounds = {
      {" victory ", " /kiosk/assets/sounds/victory.wav "},
      {"\u00a0bell\u3000", "\u3000https://example.test/bell.wav"},
      {"\u3000 ", "/kiosk/assets/dropped.wav"},
      {"", " /kiosk/assets/kept.wav "},
      {"plain", "/kiosk/assets/plain.wav"},
  };
  cfg.LastModifiedAt = {1714979289, 0, 3600};

  Normalize(cfg);

  Config want;
  want.KioskID = "kiosk 1";
  want.Name = "Hall";
  want.FrameURL = "about:blank";
  want.ManagementURL = "http://10.0.0.5";
  want.ChromiumPath = "/usr/bin/chromium";
  want.Contents = {{"id", "name", "https://a/", -3, true, false}, {"", "", "", 7, false, true}};
  want.ChromiumArgs = {" --kiosk ", "", "\t"};
  want.Sounds = {
      {"victory", "/kiosk/assets/sounds/victory.wav"},
      {"bell", "https://example.test/bell.wav"},
      {"", " /kiosk/assets/kept.wav "},  // left for Validate to refuse
      {"plain", "/kiosk/assets/plain.wav"},
  };
  want.LastModifiedAt = {1714979289, 0, 3600};
  EXPECT_EQ(cfg, want);

  // The surviving empty key is what Validate refuses once the contents are fine.
  cfg.Contents.clear();
  EXPECT_EQ(message(Validate(cfg)), "sound key is required");
}

TEST(Rules, NormalizeCollapsesKeysEqualAfterTrimming) {
  Config cfg = DefaultConfig();
  cfg.Sounds = {{"a", "/kiosk/assets/1.wav"}, {" a", "/kiosk/assets/2.wav"}, {"a\u3000", "/kiosk/assets/3.wav"}};
  Normalize(cfg);
  ASSERT_EQ(cfg.Sounds.size(), 1u);
  const std::string& value = cfg.Sounds.begin()->second;
  EXPECT_EQ(cfg.Sounds.begin()->first, "a");
  EXPECT_TRUE(value == "/kiosk/assets/1.wav" || value == "/kiosk/assets/2.wav" || value == "/kiosk/assets/3.wav")
      << value;
}

TEST(Rules, NormalizedRecordPassesWhereLoadedOneFails) {
  // Blank frame and management addresses fail as they are and pass once normalised.
  Config cfg = DefaultConfig();
  cfg.FrameURL = "";
  cfg.ManagementURL = "  ";
  EXPECT_EQ(message(Validate(cfg)), "frameUrl is required");
  cfg.FrameURL = "about:blank";
  EXPECT_EQ(message(Validate(cfg)), "managementUrl must be an absolute URL");
  cfg.FrameURL = "";
  Normalize(cfg);
  EXPECT_EQ(cfg.FrameURL, "about:blank");
  EXPECT_EQ(cfg.ManagementURL, "");
  EXPECT_EQ(message(Validate(cfg)), "");
}

TEST(Rules, ActiveContents) {
  const Content a{"a", "A", "https://a/", 10, true, false};
  const Content b{"b", "B", "https://b/", 20, false, true};
  const Content c{"c", "C", " https://c/ ", 0, true, true};
  const Content blank{"d", "D", " \u3000", 5, true, false};
  const Content legacy{"legacy-frame-url", "Frame URL", "https://frame.test/", 0, true, true};
  struct Case {
    const char* name;
    std::vector<Content> contents;
    std::string frame;
    std::vector<Content> want;
  };
  const Case cases[] = {
      {"second disabled", {a, b, c}, "about:blank", {a, c}},
      {"blank address skipped, others untrimmed", {blank, c}, "https://frame.test/", {c}},
      {"enabled entries win over the frame", {b, a}, "https://frame.test/", {a}},
      {"none enabled, no frame", {b}, "about:blank", {}},
      {"nothing at all", {}, "about:blank", {}},
      {"empty frame", {b, blank}, "", {}},
      {"none enabled, frame", {b, blank}, "https://frame.test/", {legacy}},
      {"no contents, frame", {}, "https://frame.test/", {legacy}},
      {"frame taken unchanged", {}, " x ", {{"legacy-frame-url", "Frame URL", " x ", 0, true, true}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config cfg = DefaultConfig();
    cfg.Contents = k.contents;
    cfg.FrameURL = k.frame;
    EXPECT_EQ(ActiveContents(cfg), k.want);
  }
}

}  // namespace
}  // namespace ruk::config
