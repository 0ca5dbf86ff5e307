/*
 * Checks the configuration record's JSON and time code by comparing exact text and whole records.
 * Two builders supply records with a fixed time, one taken from the defaults and one filled in by
 * hand; the write tests compare their text with literals, and the read tests compare parsed
 * records through the defaulted equality. Tables of cases run in loops, with a SCOPED_TRACE that
 * shows which case broke. Some error texts are compared exactly, others just checked for failure.
 * A round-trip test joins writing and reading, and a public suite of parsing samples runs when its
 * folder is found.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

// Readable failure output: records print as their compact JSON form.
[[maybe_unused]] static void PrintTo(const Config& c, std::ostream* os) { *os << to_json(c); }
// GoogleTest finds PrintTo by argument-dependent lookup, so both overloads stand in the types' own
// namespace, outside the unnamed one below. The raw numbers are useful because equal instants with
// different offsets are unequal Timestamps.
[[maybe_unused]] static void PrintTo(const Timestamp& t, std::ostream* os) {
  *os << "{" << t.unix_seconds << "s " << t.nanos << "ns " << t.offset_seconds << "off}";
}

namespace {

// 2024-05-06T07:08:09.5Z
constexpr Timestamp kFixedTime{1714979289, 500000000, 0};

Config fixed_default() {
  Config cfg = DefaultConfig();
  // Replaces the clock reading, without which the expected text would change from run to run.
  cfg.LastModifiedAt = kFixedTime;
  return cfg;
}

// A record that sets every field, with texts that need escaping.
Config full_record() {
  Config cfg;
  cfg.KioskID = "hall-1";
  cfg.Name = "Hall <1> & \"2\"";
  cfg.FrameURL = "https://example.test/frame?a=1&b=2";
  // The second content has no ID and no Name, so the written text must leave out those two members
  // and still carry its zero duration and false flag.
  cfg.Contents = {
      {"news", "News\u2028feed", "https://example.test/news", 30, true, false},
      {"", "", "https://example.test/clock", 0, false, true},
  };
  // Listed out of key order; the map puts bell first in the written text.
  cfg.Sounds = {{"victory", "/kiosk/assets/sounds/victory.wav"}, {"bell", "https://example.test/bell.wav"}};
  cfg.ManagementURL = "http://10.0.0.5";
  cfg.ChromiumPath = "/usr/bin/chromium";
  cfg.ChromiumArgs = {"--kiosk", "--lang=it"};
  // The offset of 3600 moves the wall clock one hour on: 22:59:59.12 UTC is written as
  // 23:59:59.12+01:00.
  cfg.LastModifiedAt = {1704063599, 120000000, 3600};  // 2023-12-31T22:59:59.12Z
  return cfg;
}

// Contents, managementUrl and chromiumPath are empty in the default record and so absent from the
// text. The literal pins the two-blank indentation, the member order and the closing line feed at
// once.
TEST(WriteJson, DefaultRecordFileLayout) {
  const Config cfg = fixed_default();
  EXPECT_EQ(to_file_json(cfg),
            "{\n"
            "  \"kioskId\": \"local-kiosk\",\n"
            "  \"name\": \"Local kiosk\",\n"
            "  \"frameUrl\": \"about:blank\",\n"
            "  \"sounds\": {\n"
            "    \"alarm\": \"/kiosk/assets/sounds/alarm.wav\",\n"
            "    \"mock\": \"/kiosk/assets/sounds/mock.wav\",\n"
            "    \"victory\": \"/kiosk/assets/sounds/victory.wav\"\n"
            "  },\n"
            "  \"chromiumArgs\": [\n"
            "    \"--kiosk\",\n"
            "    \"--no-first-run\",\n"
            "    \"--disable-infobars\",\n"
            "    \"--autoplay-policy=no-user-gesture-required\",\n"
            "    \"--alsa-output-device=plughw:1,0\"\n"
            "  ],\n"
            "  \"lastModifiedAt\": \"2024-05-06T07:08:09.5Z\"\n"
            "}\n");
  // The same record without white space between its parts: members, order and values are those of
  // the file layout.
  EXPECT_EQ(to_json(cfg),
            R"({"kioskId":"local-kiosk","name":"Local kiosk","frameUrl":"about:blank",)"
            R"("sounds":{"alarm":"/kiosk/assets/sounds/alarm.wav","mock":"/kiosk/assets/sounds/mock.wav",)"
            R"("victory":"/kiosk/assets/sounds/victory.wav"},"chromiumArgs":["--kiosk","--no-first-run",)"
            R"("--disable-infobars","--autoplay-policy=no-user-gesture-required","--alsa-output-device=plughw:1,0"],)"
            R"("lastModifiedAt":"2024-05-06T07:08:09.5Z"})");
}

TEST(WriteJson, FullRecordCompact) {
  EXPECT_EQ(to_json(full_record()),
            R"({"kioskId":"hall-1","name":"Hall \u003c1\u003e \u0026 \"2\"",)"
            R"("frameUrl":"https://example.test/frame?a=1\u0026b=2","contents":[)"
            R"({"id":"news","name":"News\u2028feed","url":"https://example.test/news","durationSeconds":30,)"
            R"("enabled":true,"persist":false},)"
            R"({"url":"https://example.test/clock","durationSeconds":0,"enabled":false,"persist":true}],)"
            R"("sounds":{"bell":"https://example.test/bell.wav","victory":"/kiosk/assets/sounds/victory.wav"},)"
            R"("managementUrl":"http://10.0.0.5","chromiumPath":"/usr/bin/chromium",)"
            R"("chromiumArgs":["--kiosk","--lang=it"],"lastModifiedAt":"2023-12-31T23:59:59.12+01:00"})");
}

TEST(WriteJson, EmptyMembersOmittedRequiredOnesKept) {
  // Empty lists, map and optional texts leave out their members; the three identity
  // texts and the time are always written, an unset time as the zero date.
  EXPECT_EQ(to_json(Config{}), R"({"kioskId":"","name":"","frameUrl":"","lastModifiedAt":"0001-01-01T00:00:00Z"})");

  Config cfg;
  // A list is left out when it has no items, not when its items are empty: one blank Content and
  // one blank argument still produce their arrays.
  cfg.Contents = {Content{}};
  cfg.ChromiumArgs = {""};
  EXPECT_EQ(to_json(cfg), R"({"kioskId":"","name":"","frameUrl":"",)"
                          R"("contents":[{"url":"","durationSeconds":0,"enabled":false,"persist":false}],)"
                          R"("chromiumArgs":[""],"lastModifiedAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(to_file_json(Config{}),
            "{\n  \"kioskId\": \"\",\n  \"name\": \"\",\n  \"frameUrl\": \"\",\n"
            "  \"lastModifiedAt\": \"0001-01-01T00:00:00Z\"\n}\n");
}

TEST(WriteJson, StringEscapesAndSoundKeyOrder) {
  Config cfg;
  cfg.Name = "<>&\u2028\u2029\xff\x01\n\t\"\\/\u00e8\x7f";
  // Keys come out in ascending byte order, escaped like any text.
  cfg.Sounds = {{"b", "1"}, {"B", "2"}, {"a", "3"}, {"\u00e9", "4"}, {"_", "5"}, {"<", "6"}};
  // Byte values decide the key order: < is 3C, B 42, _ 5F, a 61, b 62 and U+00E9 starts with C3,
  // so the values appear as 6, 2, 5, 3, 1, 4. The ordinary literals hold real bytes, the raw ones
  // hold escape sequences.
  EXPECT_EQ(to_json(cfg), "{\"kioskId\":\"\",\"name\":"
                          R"("\u003c\u003e\u0026\u2028\u2029\ufffd\u0001\n\t\"\\/)"
                          "\u00e8\x7f\","
                          R"("frameUrl":"","sounds":{"\u003c":"6","B":"2","_":"5","a":"3","b":"1",)"
                          "\"\u00e9\":\"4\"},"
                          R"("lastModifiedAt":"0001-01-01T00:00:00Z"})");
}

TEST(Rfc3339, Format) {
  struct Case {
    Timestamp t;
    std::string want;
  };
  // The offset is added to the instant before the clock is shown: 07:08:09 minus 5:30 gives
  // 01:38:09, and 23:59:59 plus one hour crosses into the next year. Fractions keep their leading
  // zeros, so 1000 nanoseconds print as .000001. The instant -1 checks that seconds before 1970
  // round down to the previous day.
  const Case cases[] = {
      {Timestamp{}, "0001-01-01T00:00:00Z"},
      {{0, 0, 0}, "1970-01-01T00:00:00Z"},
      {{1714979289, 0, 0}, "2024-05-06T07:08:09Z"},
      {{1714979289, 500000000, 0}, "2024-05-06T07:08:09.5Z"},
      {{1714979289, 123456789, 0}, "2024-05-06T07:08:09.123456789Z"},
      {{1714979289, 1000, 0}, "2024-05-06T07:08:09.000001Z"},
      {{1714979289, 1, 0}, "2024-05-06T07:08:09.000000001Z"},
      // The wall clock of the offset, the offset as it was read.
      {{1714979289, 0, 2 * 3600}, "2024-05-06T09:08:09+02:00"},
      {{1714979289, 0, -(5 * 3600 + 30 * 60)}, "2024-05-06T01:38:09-05:30"},
      {{1704067199, 0, 3600}, "2024-01-01T00:59:59+01:00"},
      {{951825600, 0, 0}, "2000-02-29T12:00:00Z"},
      {{253402300799, 999999999, 0}, "9999-12-31T23:59:59.999999999Z"},
      {{-1, 0, 0}, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(format_rfc3339(c.t), c.want);
  }
}

TEST(Rfc3339, Parse) {
  struct Case {
    std::string in;
    Timestamp want;
    std::string written;  // how the time is written back
  };
  // The written column shows what is not preserved: .500 shrinks to .5, .000 disappears and +00:00
  // turns into Z, because an offset of zero is all that is stored. Local times are turned into UTC
  // seconds, so 07:08:09Z and 09:08:09+02:00 share the instant 1714979289.
  const Case cases[] = {
      {"2024-05-06T07:08:09Z", {1714979289, 0, 0}, "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.500Z", {1714979289, 500000000, 0}, "2024-05-06T07:08:09.5Z"},
      {"2024-05-06T07:08:09.000Z", {1714979289, 0, 0}, "2024-05-06T07:08:09Z"},
      {"2024-05-06T07:08:09.123456789Z", {1714979289, 123456789, 0}, "2024-05-06T07:08:09.123456789Z"},
      {"2024-05-06T09:08:09+02:00", {1714979289, 0, 7200}, "2024-05-06T09:08:09+02:00"},
      {"2024-05-06T01:38:09.25-05:30", {1714979289, 250000000, -19800}, "2024-05-06T01:38:09.25-05:30"},
      {"2024-05-06T07:08:09+00:00", {1714979289, 0, 0}, "2024-05-06T07:08:09Z"},
      {"2000-02-29T12:00:00Z", {951825600, 0, 0}, "2000-02-29T12:00:00Z"},
      {"0001-01-01T00:00:00Z", Timestamp{}, "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = parse_rfc3339(c.in);
    // Stops before the dereferences below, which need a value.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    EXPECT_EQ(*t, c.want);
    EXPECT_EQ(format_rfc3339(*t), c.written);
  }
  // The unset time has an ordinary text form, so a record without a time survives writing and
  // reading.
  EXPECT_TRUE(parse_rfc3339("0001-01-01T00:00:00Z")->is_unset());
}

TEST(Rfc3339, RejectsInvalid) {
  // Apart from the empty text, the cases are near misses, such as a day outside its month, a
  // missing or malformed zone, a dot with no digits, or text left over at either end. A seconds
  // value of 60 is refused too, so a leap second cannot be read.
  const char* cases[] = {
      "",
      "2023-02-29T00:00:00Z",  // not a leap year
      "2023-04-31T00:00:00Z",
      "2023-13-01T00:00:00Z",
      "2023-00-10T00:00:00Z",
      "2023-01-00T00:00:00Z",
      "2023-01-01T24:00:00Z",
      "2023-01-01T23:60:00Z",
      "2023-01-01T23:59:60Z",
      "2023-01-01T00:00:00",   // no zone
      "2023-01-01t00:00:00Z",  // lower-case separator
      "2023-01-01T00:00:00z",
      "2023-01-01 00:00:00Z",
      "2023-1-01T00:00:00Z",
      "2023-01-01T00:00:00.Z",
      "2023-01-01T00:00:00+0100",
      "2023-01-01T00:00:00+01",
      "2023-01-01T00:00:00+01:00x",
      "2023-01-01T00:00:00ZZ",
      " 2023-01-01T00:00:00Z",
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parse_rfc3339(in).has_value());
  }
}

TEST(ParseConfig, ReadsEveryMember) {
  // Members out of order, in the file layout's white space.
  auto cfg = parse_config(R"(
    {
      "lastModifiedAt": "2023-12-31T23:59:59.12+01:00",
      "chromiumArgs": ["--kiosk", "--lang=it"],
      "chromiumPath": "/usr/bin/chromium",
      "managementUrl": "http://10.0.0.5",
      "sounds": {"victory": "/kiosk/assets/sounds/victory.wav", "bell": "https://example.test/bell.wav"},
      "contents": [
        {"persist": false, "enabled": true, "durationSeconds": 30, "url": "https://example.test/news",
         "name": "News\u2028feed", "id": "news"},
        {"url": "https://example.test/clock", "durationSeconds": 0, "enabled": false, "persist": true}
      ],
      "frameUrl": "https://example.test/frame?a=1\u0026b=2",
      "name": "Hall \u003c1> & \"2\"",
      "kioskId": "hall-1"
    }
  )");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(*cfg, full_record());
}

TEST(ParseConfig, KeysNullsAndDuplicates) {
  struct Case {
    const char* in;
    Config want;
  };
  Config kiosk_a;
  kiosk_a.KioskID = "a";
  Config kiosk_b;
  kiosk_b.KioskID = "b";
  Config content;
  // The name stays empty because the input has no such member; the other five come from keys whose
  // case differs from the table's.
  content.Contents = {{"x", "", "u", 3, true, true}};
  Config sounds;
  // Of two equal keys the last value is kept, so a ends as 2. Sound keys keep their case, since
  // folding applies to field names alone.
  sounds.Sounds = {{"a", "2"}, {"B", "3"}};
  // Two mechanisms resolve repeats: Boost.JSON keeps the last of two identical keys while parsing,
  // whereas kioskId and KIOSKID both reach the field loop, where the second assignment overwrites
  // the first. The key kiosk_id is ignored because folding changes case and does not remove the
  // underscore, and the kioskId nested inside other is not looked at.
  const Case cases[] = {
      {"null", Config{}},
      {" {} ", Config{}},
      // No defaults are filled in: absent and null members leave the fields empty.
      {R"({"kioskId":null,"name":null,"frameUrl":null,"contents":null,"sounds":null,"managementUrl":null,)"
       R"("chromiumPath":null,"chromiumArgs":null,"lastModifiedAt":null})",
       Config{}},
      {R"({"contents":[null]})", [] { Config c; c.Contents = {Content{}}; return c; }()},
      // Keys match exactly or else ignoring case; other members are ignored.
      {R"({"KIOSKID":"a"})", kiosk_a},
      {R"({"KioskId":"a","kiosk_id":"z","other":{"kioskId":"z"},"list":[1,2,3]})", kiosk_a},
      {"{\"\u212aioskID\":\"a\"}", kiosk_a},  // KELVIN SIGN folds to k
      {R"({"contents":[{"ID":"x","URL":"u","DurationSeconds":3,"ENABLED":true,"Persist":true,"extra":1}]})",
       content},
      // A later member wins, also when it differs in case only.
      {R"({"kioskId":"a","kioskId":"b"})", kiosk_b},
      {R"({"kioskId":"a","KIOSKID":"b"})", kiosk_b},
      {R"({"KIOSKID":"a","kioskId":"b"})", kiosk_b},
      {R"({"sounds":{"a":"1","a":"2","B":"3"}})", sounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cfg = parse_config(c.in);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    EXPECT_EQ(*cfg, c.want);
  }
}

TEST(ParseConfig, MissingTimeIsWrittenAsZeroDate) {
  auto cfg = parse_config(R"({"kioskId":"k","frameUrl":"about:blank"})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  // Parsing must not put in the current time; the unset value shows that the member was missing.
  EXPECT_TRUE(cfg->LastModifiedAt.is_unset());
  EXPECT_EQ(to_json(*cfg), R"({"kioskId":"k","name":"","frameUrl":"about:blank","lastModifiedAt":"0001-01-01T00:00:00Z"})");
}

TEST(ParseConfig, DurationSecondsRange) {
  struct Case {
    const char* value;
    std::int32_t want;
  };
  // Both ends of the int32 range are accepted. The lowest is spelled -2147483647 - 1 because the
  // digits 2147483648 alone do not fit a 32-bit int.
  const Case cases[] = {{"0", 0}, {"-2147483648", -2147483647 - 1}, {"2147483647", 2147483647}, {"-5", -5}, {"-0", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto cfg = parse_config(std::string(R"({"contents":[{"durationSeconds":)") + c.value + "}]}");
    ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
    ASSERT_EQ(cfg->Contents.size(), 1u);
    EXPECT_EQ(cfg->Contents[0].DurationSeconds, c.want);
  }
}

TEST(ParseConfig, WrongKindsAreErrors) {
  // These texts are valid JSON of the wrong kind, so the failure has to come from the field
  // readers; the exact wording is compared in the next test. Some numbers would slip through a
  // plain conversion: 4294967296 cut to 32 bits is 0, and 1e2 is a whole number but is held as a
  // double.
  const char* type_errors[] = {
      "[]",
      "\"x\"",
      "1",
      "true",
      R"({"kioskId":1})",
      R"({"name":true})",
      R"({"frameUrl":["x"]})",
      R"({"managementUrl":{}})",
      R"({"chromiumPath":0})",
      R"({"contents":{}})",
      R"({"contents":"x"})",
      R"({"contents":[1]})",
      R"({"contents":[{"url":1}]})",
      R"({"contents":[{"id":false}]})",
      R"({"contents":[{"enabled":"true"}]})",
      R"({"contents":[{"enabled":1}]})",
      R"({"contents":[{"persist":0}]})",
      R"({"contents":[{"durationSeconds":1.5}]})",
      R"({"contents":[{"durationSeconds":"10"}]})",
      R"({"contents":[{"durationSeconds":4294967296}]})",
      R"({"contents":[{"durationSeconds":2147483648}]})",
      R"({"contents":[{"durationSeconds":-2147483649}]})",
      R"({"contents":[{"durationSeconds":1e2}]})",
      R"({"contents":[{"durationSeconds":1.0}]})",
      R"({"contents":[{"durationSeconds":18446744073709551615}]})",
      R"({"contents":[{"durationSeconds":true}]})",
      R"({"sounds":[]})",
      R"({"sounds":"x"})",
      R"({"sounds":{"a":1}})",
      R"({"sounds":{"a":["x"]}})",
      R"({"chromiumArgs":"--kiosk"})",
      R"({"chromiumArgs":[1]})",
      R"({"chromiumArgs":{}})",
      R"({"lastModifiedAt":5})",
      R"({"lastModifiedAt":{}})",
  };
  for (const char* in : type_errors) {
    SCOPED_TRACE(in);
    auto cfg = parse_config(in);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_TRUE(cfg.error().text().starts_with("cannot unmarshal")) << cfg.error().text();
  }
  // The kind is right here, so these fail in the time parser, whose message begins differently;
  // only the failure is checked.
  const char* bad_times[] = {
      R"({"lastModifiedAt":""})",
      R"({"lastModifiedAt":"yesterday"})",
      R"({"lastModifiedAt":"2023-02-29T00:00:00Z"})",
      R"({"lastModifiedAt":"2023-01-01T00:00:00"})",
  };
  for (const char* in : bad_times) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parse_config(in).has_value());
  }
}

TEST(ParseConfig, WrongKindErrorNamesTheField) {
  // The text is logged when the stored file cannot be read, so it must name the
  // member as the record spells it, wherever it sits.
  struct Case {
    const char* in;
    const char* message;
  };
  // Messages take the table's spelling, so KIOSKID is reported as kioskId. Contents carry an index
  // counted from zero, while an argument is reported under its list's name, a sound as "sounds
  // value", and a malformed time without a field name.
  const Case cases[] = {
      {"[]", "cannot unmarshal array into configuration of type object"},
      {R"({"kioskId":1})", "cannot unmarshal number into kioskId of type string"},
      {R"({"KIOSKID":1})", "cannot unmarshal number into kioskId of type string"},
      {R"({"name":true})", "cannot unmarshal bool into name of type string"},
      {R"({"frameUrl":["x"]})", "cannot unmarshal array into frameUrl of type string"},
      {R"({"managementUrl":{}})", "cannot unmarshal object into managementUrl of type string"},
      {R"({"chromiumPath":0})", "cannot unmarshal number into chromiumPath of type string"},
      {R"({"contents":{}})", "cannot unmarshal object into contents of type array"},
      {R"({"contents":[{},1]})", "cannot unmarshal number into contents[1] of type object"},
      {R"({"contents":[{"id":false}]})", "cannot unmarshal bool into contents[0].id of type string"},
      {R"({"contents":[{},{"NAME":1}]})", "cannot unmarshal number into contents[1].name of type string"},
      {R"({"contents":[{"url":null},{"url":[]}]})", "cannot unmarshal array into contents[1].url of type string"},
      {R"({"contents":[{"durationSeconds":"10"}]})",
       "cannot unmarshal string into contents[0].durationSeconds of type int32"},
      {R"({"contents":[{"enabled":1}]})", "cannot unmarshal number into contents[0].enabled of type bool"},
      {R"({"contents":[{"persist":"x"}]})", "cannot unmarshal string into contents[0].persist of type bool"},
      {R"({"sounds":[]})", "cannot unmarshal array into sounds of type object"},
      {R"({"sounds":{"a":"x","b":1}})", "cannot unmarshal number into sounds value of type string"},
      {R"({"chromiumArgs":"x"})", "cannot unmarshal string into chromiumArgs of type array"},
      {R"({"chromiumArgs":["a",1]})", "cannot unmarshal number into chromiumArgs of type string"},
      {R"({"lastModifiedAt":5})", "cannot unmarshal number into lastModifiedAt of type time"},
      {R"({"lastModifiedAt":"yesterday"})", R"(parsing time "yesterday" as RFC 3339)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cfg = parse_config(c.in);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), c.message);
  }
}

TEST(ReadBodyFields, TableOfFields) {
  // The starting values make untouched fields visible: absent or null members must leave "kept"
  // and 7 as they are.
  struct Fields {
    std::string id = "kept";
    std::int32_t seconds = 7;
    bool persist = false;
    bool operator==(const Fields&) const = default;
  };
  struct Case {
    std::string body;
    Fields want;
    const char* error;  // exact text when the read fails
  };
  // In the body with Id, id and ID the three keys differ as texts, so they reach the same row in
  // turn and c is left. In the body holding two objects the second is not read, so id stays a.
  const Case cases[] = {
      {"null", {}, nullptr},
      {R"({"id":null,"durationSeconds":null,"persist":null})", {}, nullptr},
      // Keys match ignoring case, other members are ignored, what follows the first value is not read.
      {R"({"ID":"a","DURATIONSECONDS":-3,"Persist":true,"other":[1]} {"id":"b"})", {"a", -3, true}, nullptr},
      {"{\"per\u017fi\u017ft\":true}", {"kept", 7, true}, nullptr},  // LONG S folds to s
      {R"({"Id":"a","id":"b","ID":"c"})", {"c", 7, false}, nullptr},
      {"{\"id\":\"a\xff\"}", {"a\ufffd", 7, false}, nullptr},
      {"", {}, "unexpected end of JSON input"},
      {"[1]", {}, "cannot unmarshal array into request of type object"},
      {R"({"Id":1})", {}, "cannot unmarshal number into id of type string"},
      {R"({"durationSeconds":2147483648})", {}, "cannot unmarshal number into durationSeconds of type int32"},
      {R"({"durationSeconds":1.0})", {}, "cannot unmarshal number into durationSeconds of type int32"},
      {R"({"persist":"true"})", {}, "cannot unmarshal string into persist of type bool"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Fields got;
    // Rebuilt for each case, since the rows point into the result object of that round.
    const BodyField fields[] = {{"id", &got.id}, {"durationSeconds", &got.seconds}, {"persist", &got.persist}};
    Status st = readBodyFields(c.body, fields);
    if (c.error) {
      // The fields are not compared after a failure, as those read before the bad member may
      // already be changed.
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().text(), c.error);
    } else {
      ASSERT_TRUE(st.has_value()) << st.error().text();
      EXPECT_EQ(got, c.want);
    }
  }

  // The whole-text form refuses anything after the value.
  Fields got;
  const BodyField fields[] = {{"id", &got.id}};
  // The extra object is a syntax error, found before a field is stored. Trailing white space, as
  // in the next call, is accepted.
  EXPECT_FALSE(readJSONFields(R"({"id":"a"} {})", fields, true).has_value());
  ASSERT_TRUE(readJSONFields(" {\"id\":\"a\"}\n", fields, true).has_value());
  EXPECT_EQ(got.id, "a");
}

TEST(ParseConfig, SyntaxErrors) {
  struct Case {
    const char* in;
    const char* message;  // exact text, or nullptr when only failure matters
  };
  // Exact text is expected for blank input and for an object or string left open; other messages
  // include wording that comes from Boost.JSON. The byte order mark EF BB BF is not JSON white
  // space and is refused.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t\r ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"kioskId":"a)", "unexpected end of JSON input"},
      {"{} garbage", nullptr},
      {"{}{}", nullptr},
      {"null x", nullptr},
      {"{'kioskId':'a'}", nullptr},
      {R"({"kioskId":"a",})", nullptr},
      {"\xef\xbb\xbf{}", nullptr},
      {"nul", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto cfg = parse_config(c.in);
    ASSERT_FALSE(cfg.has_value());
    if (c.message) {
      EXPECT_EQ(cfg.error().text(), c.message);
    }
  }
}

TEST(ParseConfigPrefix, ReadsFirstValueOnly) {
  auto cfg = parse_config_prefix("{} garbage");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(*cfg, Config{});

  // No separator is needed between the values: reading stops at the brace that closes the first
  // object.
  cfg = parse_config_prefix(R"({"kioskId":"a"}{"kioskId":"b"})");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->KioskID, "a");

  cfg = parse_config_prefix("null\n");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(*cfg, Config{});

  for (const char* in : {"", "  \n"}) {
    SCOPED_TRACE(in);
    cfg = parse_config_prefix(in);
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().text(), "unexpected end of JSON input");
  }
  // A prefix read still needs a valid object or null at the start: it does not search past the x,
  // and a wrong kind fails as in the whole-text form.
  for (const char* in : {"{", "x{}", "[]", R"({"kioskId":1})"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(parse_config_prefix(in).has_value());
  }
}

TEST(ParseConfig, RoundTrip) {
  Config escapes = full_record();
  // Covers characters of one to four UTF-8 bytes, some written as escapes and some plain.
  escapes.Name = "<>&\u2028\u2029\x01\n\"\\\u00e8\u3000 \U0001F600";
  escapes.Sounds["<&>"] = "/kiosk/assets/a&b.wav";
  for (const Config& cfg : {fixed_default(), full_record(), escapes, Config{}}) {
    SCOPED_TRACE(to_json(cfg));
    // Both layouts must give back the same record, and writing that record again must repeat the
    // text byte for byte.
    for (const std::string& text : {to_json(cfg), to_file_json(cfg)}) {
      auto back = parse_config(text);
      ASSERT_TRUE(back.has_value()) << back.error().text();
      EXPECT_EQ(*back, cfg);
      EXPECT_EQ(to_json(*back), to_json(cfg));
      EXPECT_EQ(to_file_json(*back), to_file_json(cfg));
    }
  }
}

TEST(ParseConfig, InvalidUtf8ReadsAsReplacementCharacter) {
  // The byte FF does not occur in valid UTF-8. The parser passes it on because parse_options
  // allows it, and the string reader replaces it before the text is stored.
  auto cfg = parse_config("{\"kioskId\":\"a\xff\"}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().text();
  EXPECT_EQ(cfg->KioskID, "a\ufffd");
}

// The public JSONTestSuite parsing cases: every n_ text refused, every y_ text's syntax
// accepted (a top level other than an object or null fails as a wrong kind only), and
// no i_ text crashes the reader. The suite is not part of this repository: its folder
// comes from RUK_JSON_TEST_SUITE (which must then exist), else the shared test data
// beside the checkout when it is there.
TEST(ParseConfig, JsonTestSuite) {
  namespace fs = std::filesystem;
  // A folder named through the variable must hold the suite or the test fails; without the
  // variable, a missing folder skips the test. A mistyped setting therefore shows up as a failure
  // and not as a skip.
  const char* setting = std::getenv("RUK_JSON_TEST_SUITE");
  const fs::path suite = setting ? fs::path(setting) : fs::path(RUK_SHARED_DIR) / "testdata/JSONTestSuite";
  if (!setting && !fs::exists(suite)) {
    GTEST_SKIP() << "no JSON parsing suite at " << suite
                 << ": set RUK_JSON_TEST_SUITE to a checkout of the public JSONTestSuite to run this test";
  }
  const fs::path dir = suite / "test_parsing";
  ASSERT_TRUE(fs::is_directory(dir)) << dir << " (RUK_JSON_TEST_SUITE)";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path());
  // Directory order is unspecified; sorting makes the samples run, and their failures appear, in
  // the same sequence each time.
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty()) << dir;

  std::size_t y = 0, n = 0, i = 0;
  for (const fs::path& file : files) {
    // Binary mode keeps the samples' bytes unchanged on platforms that translate line ends.
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string name = file.filename().string();
    SCOPED_TRACE(name);
    // The i_ samples need no more than a return from this call: either outcome is accepted.
    auto cfg = parse_config(text);
    if (name.starts_with("n_")) {
      ++n;
      EXPECT_FALSE(cfg.has_value()) << "accepted: " << quote(text);
    } else if (name.starts_with("y_")) {
      ++y;
      std::size_t first = text.find_first_not_of(" \t\r\n");
      // Decides which outcome a valid sample must have. An array or a bare number parses but is no
      // configuration, so it must fail with the wrong-kind message, which shows that its syntax
      // was accepted. An object passes when its keys are unknown, because those are ignored.
      bool object_or_null = first != std::string::npos && (text[first] == '{' || text.compare(first, 4, "null") == 0);
      if (object_or_null) {
        EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
      } else {
        ASSERT_FALSE(cfg.has_value()) << quote(text);
        EXPECT_TRUE(cfg.error().text().starts_with("cannot unmarshal")) << cfg.error().text();
      }
    } else if (name.starts_with("i_")) {
      ++i;
    }
  }
  // Guards against a folder whose file names lack the expected prefixes, which would otherwise
  // pass with nothing checked.
  EXPECT_GT(y, 0u);
  EXPECT_GT(n, 0u);
  EXPECT_GT(i, 0u);
}

}  // namespace
}  // namespace ruk::config
