// Display commands over real sockets: each accepted command is checked as the exact
// event a display page receives, and every refusal publishes nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "internal/config/config.hpp"
#include "internal/kiosk/server.hpp"
#include "tests/support/server_fixture.hpp"

namespace ruk::kiosk {
namespace {

using namespace testkit;

std::string command_event(std::string_view data) { return "event: command\ndata: " + std::string(data) + "\n\n"; }

class CommandsTest : public ServerFixture {
 protected:
  // One active content and one disabled one beside the default configuration.
  void SetUp() override {
    ServerFixture::SetUp();
    if (HasFatalFailure()) return;
    config::Config c = store_->Get();
    c.Contents = {
        {"lobby", "Lobby", "https://example.com/lobby", 0, true, false},
        {"hidden", "Hidden", "https://example.com/hidden", 0, false, false},
    };
    auto saved = store_->Save(c);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  // A stream whose header section and first event have been read.
  std::unique_ptr<Conn> open_stream() {
    auto conn = std::make_unique<Conn>(port());
    EXPECT_TRUE(conn->send(get("/api/events")));
    EXPECT_TRUE(conn->stream_head().has_value());
    auto first = conn->next_event();
    EXPECT_TRUE(first && first->starts_with("event: config\n")) << first.value_or("(nothing)");
    return conn;
  }

  // Posts the body and expects the plain success reply.
  void expect_ok(std::string_view route, std::string_view body) {
    auto a = call("POST", route, body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->header("Content-Type"), "application/json");
    EXPECT_EQ(a->body, "{\"status\":\"ok\"}\n");
  }
};

struct Accepted {
  const char* route;
  const char* body;
  const char* command;  // the event's data
};

TEST_F(CommandsTest, AcceptedCommandReachesTheStreamExactly) {
  const Accepted cases[] = {
      {"/api/display/info", "", R"({"type":"info"})"},
      {"/api/display/refresh", "", R"({"type":"refresh"})"},
      // No command of its own: the sound command with the default victory sound.
      {"/api/display/victory", "", R"({"sound":"victory","type":"sound","url":"/kiosk/assets/sounds/victory.wav"})"},
      // A stored, active content: only its id goes out; url and name are dropped.
      {"/api/display/open", R"({"id":" lobby ","url":"https://example.com/other","name":"Other"})",
       R"({"id":"lobby","type":"openContent"})"},
      // An address: all six keys, a negative duration as 0, texts trimmed and escaped.
      {"/api/display/open", R"({"url":" https://example.com/menu ","name":"  Menu <b>  ","durationSeconds":-5})",
       R"({"durationSeconds":0,"id":"","name":"Menu \u003cb\u003e","persist":false,"type":"openContent","url":"https://example.com/menu"})"},
      // A disabled content is opened as an address that carries its id; unknown
      // members such as "enabled" are ignored.
      {"/api/display/open",
       R"({"id":"hidden","url":"HTTP://example.com/x","durationSeconds":30,"persist":true,"enabled":true})",
       R"({"durationSeconds":30,"id":"hidden","name":"","persist":true,"type":"openContent","url":"HTTP://example.com/x"})"},
      // A key known nowhere goes out without an address.
      {"/api/display/sound", R"({"sound":"boo"})", R"({"sound":"boo","type":"sound"})"},
      {"/api/display/sound", R"({"url":"/kiosk/assets/x.mp3"})", R"({"type":"sound","url":"/kiosk/assets/x.mp3"})"},
      {"/api/display/sound", R"({"sound":" alarm "})",
       R"({"sound":"alarm","type":"sound","url":"/kiosk/assets/sounds/alarm.wav"})"},
      // The request's address wins over the key's; the key is still sent.
      {"/api/display/sound", R"({"sound":"alarm","url":" https://cdn.example/a.mp3 "})",
       R"({"sound":"alarm","type":"sound","url":"https://cdn.example/a.mp3"})"},
  };
  auto stream = open_stream();
  for (const Accepted& c : cases) {
    SCOPED_TRACE(std::string(c.route) + " " + c.body);
    expect_ok(c.route, c.body);
    EXPECT_EQ(stream->next_event(), command_event(c.command));
  }
}

TEST_F(CommandsTest, VictoryUsesTheStoredSoundAsStored) {
  // Written to the file and loaded, so the blank at the end survives: loading does
  // not clean a record the way a save does.
  config::Config c = store_->Get();
  c.Sounds["victory"] = "https://cdn.example/win.mp3 ";
  std::ofstream(store_->Path(), std::ios::binary | std::ios::trunc) << config::to_file_json(c);
  auto loaded = store_->LoadOrCreate();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().text();

  auto stream = open_stream();
  const std::string expected = command_event(R"({"sound":"victory","type":"sound","url":"https://cdn.example/win.mp3 "})");
  expect_ok("/api/display/victory", "");
  EXPECT_EQ(stream->next_event(), expected);
  expect_ok("/api/display/sound", R"({"sound":"victory"})");
  EXPECT_EQ(stream->next_event(), expected);
}

struct Refused {
  const char* method;
  const char* route;
  const char* body;
  const char* status_line;
  const char* error;
};

TEST_F(CommandsTest, RefusalsPublishNothing) {
  constexpr const char* k400 = "HTTP/1.1 400 Bad Request";
  constexpr const char* k405 = "HTTP/1.1 405 Method Not Allowed";
  constexpr const char* kSoundURL = "sound url must be an absolute http/https URL or a /kiosk/assets/ path";
  const Refused cases[] = {
      {"POST", "/api/display/open", "{}", k400, "id or url is required"},
      {"POST", "/api/display/open", "null", k400, "id or url is required"},
      {"POST", "/api/display/open", R"({"id":"  ","url":" "})", k400, "id or url is required"},
      {"POST", "/api/display/open", "", k400, "invalid JSON"},
      {"POST", "/api/display/open", R"({"url":"https://example.com/","durationSeconds":2.5})", k400, "invalid JSON"},
      {"POST", "/api/display/open", R"({"id":7})", k400, "invalid JSON"},
      {"POST", "/api/display/open", R"({"id":"hidden"})", k400, "content not found"},
      // Ids match with their letter case.
      {"POST", "/api/display/open", R"({"id":"LOBBY"})", k400, "content not found"},
      {"POST", "/api/display/open", R"({"id":"nope","url":"ftp://example.com/f"})", k400,
       "url must be an absolute http/https URL"},
      {"POST", "/api/display/open", R"({"url":"/kiosk/assets/x"})", k400, "url must be an absolute http/https URL"},
      {"POST", "/api/display/sound", "{}", k400, "sound or url is required"},
      {"POST", "/api/display/sound", R"({"sound":" "})", k400, "sound or url is required"},
      {"POST", "/api/display/sound", "", k400, "invalid JSON"},
      {"POST", "/api/display/sound", R"({"url":"/x"})", k400, kSoundURL},
      {"POST", "/api/display/sound", R"({"sound":"alarm","url":"ftp://example.com/a.wav"})", k400, kSoundURL},
      {"GET", "/api/display/info", "", k405, "method not allowed"},
      {"GET", "/api/display/refresh", "", k405, "method not allowed"},
      {"GET", "/api/display/open", "", k405, "method not allowed"},
      {"GET", "/api/display/victory", "", k405, "method not allowed"},
      {"GET", "/api/display/sound", "", k405, "method not allowed"},
  };
  auto stream = open_stream();
  int n = 0;
  for (const Refused& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.route + " " + c.body);
    auto a = call(c.method, c.route, c.body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_EQ(a->body, "{\"error\":\"" + std::string(c.error) + "\"}\n");
    if (std::string_view(c.status_line) == k405) {
      EXPECT_EQ(a->header("Allow"), "POST");
    } else {
      EXPECT_EQ(a->count("Allow"), 0u);
    }
    // Had the refusal published anything, it would come before the marker.
    std::string marker = "marker-" + std::to_string(++n);
    ASSERT_TRUE(live_->run_on_loop([this, marker] { server_->hub().publishCommand(marker); }));
    EXPECT_EQ(stream->next_event(), command_event(R"({"type":")" + marker + R"("})"));
  }
}

// The stored victory sound cannot be made unacceptable: loading and saving both
// refuse a sound address that the command would refuse, so the victory route has no
// refusal to test here.

TEST(AddressTests, ContentAndSoundURLs) {
  struct Case {
    const char* text;
    bool content;
    bool sound;
  };
  const Case cases[] = {
      {"http://example.com/a", true, true},
      {"HTTPS://example.com", true, true},
      {"https://", true, true},  // no host needed
      {"http:/path", true, true},
      {"ftp://example.com/f", false, false},
      {"mailto:someone@example.com", false, false},
      {"/kiosk/assets/x.wav", false, true},
      {"/kiosk/assets/", false, true},
      {"/kiosk/assets", false, false},
      {"/x", false, false},
      {"", false, false},
      {" http://example.com/", false, false},  // tested untrimmed
      {"http://exa mple.com/", false, false},
      {"http://example.com:8o/", false, false},
      {"http://example.com/%zz", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(isAllowedContentURL(c.text), c.content);
    EXPECT_EQ(isAllowedSoundURL(c.text), c.sound);
  }
}

}  // namespace
}  // namespace ruk::kiosk
