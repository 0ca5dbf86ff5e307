// The fleet bridge's address, group list, password file, topic routing and result
// message.

#include "internal/kiosk/mqtt_topics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ruk::kiosk {
namespace {

// Runs the bridge's parsing, routing and result helpers over literal inputs and compares what they
// return with literal values; no broker or MQTT library takes part. Most tests walk a table of
// cases, with the input as a trace so that a failure names its row. The password test is the one
// that touches the disk, through a scratch directory it creates and removes.
TEST(MqttURL, ParsesOrRefuses) {
  struct Case {
    std::string url;
    bool ok;
    bool tls = false;
    std::string host = {};
    int port = 0;
  };
  const Case cases[] = {
      {"mqtt://broker.example:1884", true, false, "broker.example", 1884},
      {"mqtts://10.0.0.2:8884", true, true, "10.0.0.2", 8884},
      {"mqtt://broker", true, false, "broker", 1883},
      {"mqtts://broker/", true, true, "broker", 8883},
      {"mqtt://[::1]:1999", true, false, "::1", 1999},
      {"http://broker:1883", false},
      {"mqtt://", false},
      {"mqtt://:1883", false},
      {"mqtt://broker:0", false},
      {"mqtt://broker:65536", false},
      {"mqtt://broker:12x", false},
      {"mqtt://broker:", false},
      {"mqtt://user:pw@broker:1883", false},
      {"mqtt://broker:1883/topic", false},
      {"mqtt://[::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto a = parseMqttURL(c.url);
    // Has to be an ASSERT: the checks below dereference the result, which holds no address when
    // parsing failed. Refused rows leave the loop body at the next line, so their remaining fields
    // keep the defaults.
    ASSERT_EQ(a.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(a->tls, c.tls);
    EXPECT_EQ(a->host, c.host);
    EXPECT_EQ(a->port, c.port);
  }
}

TEST(MqttGroups, TrimsAndDropsEmpty) {
  // Covers blanks around a name, an entry of blanks alone and a trailing comma in one list.
  EXPECT_EQ(parseMqttGroups(" north , ,lobby,"), (std::vector<std::string>{"north", "lobby"}));
  EXPECT_TRUE(parseMqttGroups("").empty());
}

// Each case rewrites the same file and reads it back, covering LF, CRLF, a missing line break,
// blanks inside the password and an empty file.
TEST(MqttPasswordFile, FirstLineWithoutItsBreak) {
  auto dir = std::filesystem::temp_directory_path() / "mqtt_password_test";
  std::filesystem::create_directories(dir);
  struct Case {
    std::string content, password;
  };
  const Case cases[] = {{"s3cret\n", "s3cret"}, {"s3cret\r\nsecond\n", "s3cret"}, {"no break", "no break"},
                        {" blanks kept \n", " blanks kept "}, {"", ""}};
  for (const Case& c : cases) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Opening it truncates what the previous case wrote. Binary mode keeps
    // the line breaks as given.
    std::ofstream(dir / "pw", std::ios::binary) << c.content;
    auto pw = readMqttPasswordFile((dir / "pw").string());
    ASSERT_TRUE(pw.has_value());
    EXPECT_EQ(*pw, c.password);
  }
  // A file that cannot be opened is an error, unlike the empty file above, which is an empty
  // password.
  EXPECT_FALSE(readMqttPasswordFile((dir / "missing").string()).has_value());
  std::filesystem::remove_all(dir);
}

// One kiosk, k1, in two groups under the prefix "fleet". The subscription list is compared as a
// vector, so its order counts: own topics, then each group in turn, then the whole fleet.
TEST(MqttTopics, RoutesByScopeAndName) {
  const MqttTopics t{"fleet", "k1", {"north", "lobby"}};
  EXPECT_EQ(t.subscriptions(),
            (std::vector<std::string>{"fleet/k1/config/set", "fleet/k1/cmd/+", "fleet/group/north/config/set",
                                      "fleet/group/north/cmd/+", "fleet/group/lobby/config/set",
                                      "fleet/group/lobby/cmd/+", "fleet/all/config/set", "fleet/all/cmd/+"}));
  using K = MqttTarget::Kind;
  struct Case {
    std::string topic;
    K kind;
    // For group and fleet topics the expected result still lies under fleet/k1, since the answer
    // comes from the kiosk and not from the scope addressed.
    std::string path, result;
  };
  const Case cases[] = {
      {"fleet/k1/config/set", K::configSet, "/api/config", "fleet/k1/config/set/result"},
      {"fleet/group/lobby/config/set", K::configSet, "/api/config", "fleet/k1/config/set/result"},
      {"fleet/all/config/set", K::configSet, "/api/config", "fleet/k1/config/set/result"},
      {"fleet/k1/cmd/refresh", K::command, "/api/display/refresh", "fleet/k1/cmd/refresh/result"},
      {"fleet/group/north/cmd/open", K::command, "/api/display/open", "fleet/k1/cmd/open/result"},
      {"fleet/all/cmd/update", K::command, "/api/update", "fleet/k1/cmd/update/result"},
      {"fleet/all/cmd/reboot", K::unknownCommand, "", "fleet/k1/cmd/reboot/result"},
      // Not ours: another kiosk, another group, another prefix, results, other depths.
      {"fleet/k2/cmd/refresh", K::none, "", ""},
      {"fleet/group/south/cmd/refresh", K::none, "", ""},
      {"fleet/group/cmd/refresh", K::none, "", ""},
      {"fleetx/k1/cmd/refresh", K::none, "", ""},
      {"other/k1/cmd/refresh", K::none, "", ""},
      {"fleet/k1/cmd/refresh/result", K::none, "", ""},
      {"fleet/k1/config/set/result", K::none, "", ""},
      {"fleet/k1/config", K::none, "", ""},
      {"fleet/k1x/config/set", K::none, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    MqttTarget got = classifyMqttTopic(t, c.topic);
    // The reboot row tells an unknown command from a foreign topic: its path is empty like theirs,
    // but its kind differs and it has a result topic.
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(got.path, c.path);
    // Topics that are not ours have no result topic to compare.
    if (c.kind != K::none) {
      EXPECT_EQ(got.resultTopic, c.result);
    }
  }
}

// The line feed at the end of each reply must be gone from the result. JSON replies are nested as
// objects, whatever their status, so a 400 error body is embedded just like a 200 one.
TEST(MqttResult, EmbedsTheReplyJSON) {
  EXPECT_EQ(mqttResultJSON(200, "{\"status\":\"ok\"}\n"), R"({"status":200,"body":{"status":"ok"}})");
  EXPECT_EQ(mqttResultJSON(400, "{\"error\":\"invalid JSON\"}\n"), R"({"status":400,"body":{"error":"invalid JSON"}})");
  // A reply that is not JSON travels as a string.
  EXPECT_EQ(mqttResultJSON(404, "404 page not found\n"), R"({"status":404,"body":"404 page not found"})");
}

}  // namespace
}  // namespace ruk::kiosk
