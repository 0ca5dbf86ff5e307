// The event stream over real sockets: wire format, fan-out, the one-slot queue of a
// client that does not read, and departures.

#include <gtest/gtest.h>

#include <thread>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/kiosk/server.hpp"
#include "tests/support/server_fixture.hpp"

namespace ruk::kiosk {
namespace {

using namespace testkit;

std::string event(std::string_view name, std::string_view data) {
  return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}

// The compact JSON a reply carries, without its closing line feed.
std::string json_of(const Answer& a) {
  std::string body = a.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// The kernel's largest send buffer: more than that must be published to be sure a
// stream's writer is held up by a client that does not read.
std::size_t max_send_buffer() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t min = 0, initial = 0, max = 0;
  if (in >> min >> initial >> max) return max;
  return 4 << 20;
}

// Events far larger than a small receive window, and more of them than the
// sender's buffers can hold.
constexpr std::size_t kBigEvent = 256 * 1024;
int events_to_fill() { return static_cast<int>(max_send_buffer() / kBigEvent) + 4; }

class EventsTest : public ServerFixture {
 protected:
  // A stream whose header section and first event have been read.
  std::unique_ptr<Conn> open_stream(int receive_buffer = 0) {
    auto conn = std::make_unique<Conn>(port(), receive_buffer);
    EXPECT_TRUE(conn->send(get("/api/events")));
    auto head = conn->stream_head();
    EXPECT_TRUE(head.has_value());
    auto first = conn->next_event();
    EXPECT_TRUE(first && first->starts_with("event: config\n")) << first.value_or("(nothing)");
    return conn;
  }

  // Polls the event loop until n streams wait idle (a stream's coroutine goes back to
  // waiting a moment after its client has read what it wrote).
  bool wait_until_idle(std::size_t n) {
    for (int i = 0; i < 500; ++i) {
      std::size_t idle = 0;
      if (!live_->run_on_loop([&] { idle = server_->hub().idleSubscriberCount(); })) return false;
      if (idle >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // A save of the stored record under another name. The browser arguments stay as
  // they are, so no browser restart is started.
  std::string renamed(std::string name) {
    config::Config c = store_->Get();
    c.Name = std::move(name);
    return config::to_json(c);
  }

  std::optional<Answer> save(Conn& conn, std::string_view body) {
    if (!conn.send(request("PUT", "/api/config", body))) return std::nullopt;
    return conn.next();
  }

  bool publish_command(std::string type) {
    return live_->run_on_loop([this, type] { server_->hub().publishCommand(type); });
  }
};

TEST_F(EventsTest, StreamStartsWithCurrentConfig) {
  // A name that needs escaping and holds a line break: the data still fits one line.
  Conn writer(port());
  auto saved = save(writer, renamed("Lobby <1> & \"2\"\nnext"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK") << saved->body;
  auto current = call("GET", "/api/config");
  ASSERT_TRUE(current.has_value());
  const std::string expected = event("config", json_of(*current));
  EXPECT_NE(expected.find(R"("name":"Lobby \u003c1\u003e \u0026 \"2\"\nnext")"), std::string::npos) << expected;

  Conn conn(port());
  ASSERT_TRUE(conn.send(get("/api/events")));
  auto head = conn.stream_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(head->header("Content-Type"), "text/event-stream");
  EXPECT_EQ(head->header("Cache-Control"), "no-cache");
  EXPECT_EQ(head->header("Connection"), "keep-alive");
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->count("Content-Length"), 0u);
  ExpectSecurityHeaders(*head);

  ASSERT_TRUE(conn.read_body(expected.size()));
  EXPECT_EQ(conn.body(), expected);
}

TEST_F(EventsTest, OtherMethodsAreRefusedWithoutSubscribing) {
  for (const char* method : {"POST", "HEAD", "get"}) {
    SCOPED_TRACE(method);
    auto a = call(method, "/api/events");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(a->header("Allow"), "GET");
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(a->body, "{\"error\":\"method not allowed\"}\n");
    }
    EXPECT_EQ(server_->hub().subscriberCount(), 0u);
  }
}

TEST_F(EventsTest, SavesAndCommandsReachEveryStream) {
  auto a = open_stream();
  auto b = open_stream();
  Conn writer(port());

  auto saved = save(writer, renamed("Hall"));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK") << saved->body;
  const std::string config_event = event("config", json_of(*saved));
  EXPECT_EQ(a->next_event(), config_event);
  EXPECT_EQ(b->next_event(), config_event);

  ASSERT_TRUE(publish_command("info"));
  const std::string command_event = "event: command\ndata: {\"type\":\"info\"}\n\n";
  EXPECT_EQ(a->next_event(), command_event);
  EXPECT_EQ(b->next_event(), command_event);
}

// The index in a name "ev-NNN-...", or -1.
int event_index(const std::string& ev) {
  std::size_t at = ev.find("\"name\":\"ev-");
  if (at == std::string::npos) return -1;
  return std::stoi(ev.substr(at + 11, 3));
}

TEST_F(EventsTest, ClientThatDoesNotReadKeepsOneWaitingMessage) {
  auto fast = open_stream();
  auto slow = open_stream(/*receive_buffer=*/1);
  const std::size_t first_chunks = slow->chunks();

  const int count = events_to_fill();
  ASSERT_LT(count, 1000);
  Conn writer(port());
  for (int i = 1; i <= count; ++i) {
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "ev-%03d-", i);
    auto saved = save(writer, renamed(prefix + std::string(kBigEvent, 'x')));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK") << saved->body;
    // The reading client receives every one of them.
    auto ev = fast->next_event();
    ASSERT_TRUE(ev.has_value()) << i;
    ASSERT_EQ(*ev, event("config", json_of(*saved)));
  }

  // With the server held still, everything it has written so far can be read: the
  // events that went through, and part of the one its writer is held up on.
  std::size_t completed = 0;
  std::vector<int> delivered;
  {
    LoopPause pause(*live_);
    ASSERT_TRUE(pause.paused());
    slow->drain(std::chrono::milliseconds(500));
    // Each event is written as one chunk.
    completed = slow->chunks() - first_chunks;
  }
  // Released, it delivers the events in the buffers, then the one the writer was
  // held up on (whether or not any of it had left yet), then the single waiting one.
  ASSERT_GE(completed, 1u);
  slow->set_receive_timeout(std::chrono::seconds(30));
  for (std::size_t i = 0; i < completed + 2; ++i) {
    auto ev = slow->next_event();
    ASSERT_TRUE(ev.has_value()) << "event " << i + 1 << " did not arrive";
    delivered.push_back(event_index(*ev));
  }
  std::vector<int> expected;
  for (int i = 1; i <= static_cast<int>(completed) + 2; ++i) expected.push_back(i);
  EXPECT_EQ(delivered, expected);
  EXPECT_LT(delivered.size(), static_cast<std::size_t>(count));

  // The rest were dropped: the next thing it sees is a command published now.
  ASSERT_TRUE(publish_command("marker"));
  const std::string marker = "event: command\ndata: {\"type\":\"marker\"}\n\n";
  EXPECT_EQ(slow->next_event(), marker);
  // The reading client lost nothing either.
  EXPECT_EQ(fast->next_event(), marker);
}

// Commands published back to back from the event loop, with no chance for any stream's
// coroutine to run in between; their data is {"type":"<prefix>-NNN-<filler>"}.
std::vector<std::string> burst(const std::string& prefix, int count, std::size_t filler) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    char number[16];
    std::snprintf(number, sizeof number, "-%03d-", i);
    out.push_back("{\"type\":\"" + prefix + number + std::string(filler, 'z') + "\"}");
  }
  return out;
}

TEST_F(EventsTest, BurstReachesAReadingStreamWhole) {
  auto conn = open_stream();
  // Until its coroutine is back waiting, a burst takes the one slot (the rule for a busy stream).
  ASSERT_TRUE(wait_until_idle(1));
  const auto commands = burst("small", 5, 10);
  ASSERT_TRUE(live_->run_on_loop([&] {
    for (const auto& c : commands) server_->hub().publishCommandJSON(c);
  }));
  for (const auto& c : commands) EXPECT_EQ(conn->next_event(), event("command", c));
  EXPECT_EQ(server_->hub().counts().dropped.value(), 0u);
}

TEST_F(EventsTest, StreamWhoseSocketIsFullGetsTheNewestEventWhenItReadsAgain) {
  auto slow = open_stream(/*receive_buffer=*/1);
  const int count = events_to_fill();
  const auto big = burst("ev", count, kBigEvent);
  ASSERT_TRUE(live_->run_on_loop([&] {
    for (const auto& c : big) server_->hub().publishCommandJSON(c);
  }));

  // It gets the events its socket took, the one it took only in part (or not at all),
  // then the single waiting one: a run from the first, each byte for byte; the rest
  // were dropped, each counted.
  const std::size_t dropped = server_->hub().counts().dropped.value();
  ASSERT_GE(dropped, 1u);
  ASSERT_LE(dropped, big.size() - 2);
  slow->set_receive_timeout(std::chrono::seconds(30));
  for (std::size_t i = 0; i < big.size() - dropped; ++i) {
    auto ev = slow->next_event();
    ASSERT_TRUE(ev.has_value()) << "event " << i + 1 << " did not arrive whole";
    ASSERT_EQ(*ev, event("command", big[i])) << "event " << i + 1;
  }
  EXPECT_TRUE(slow->silent_for(std::chrono::milliseconds(300)));

  // Read up again, it takes what is published now straight away, a burst included.
  ASSERT_TRUE(wait_until_idle(1));
  const auto after = burst("newest", 3, 10);
  ASSERT_TRUE(live_->run_on_loop([&] {
    for (const auto& c : after) server_->hub().publishCommandJSON(c);
  }));
  for (const auto& c : after) EXPECT_EQ(slow->next_event(), event("command", c));
}

// Past a few hundred streams a publish sends from two threads; each stream must still get
// every event once and in order, and a stream that was busy its one waiting message.
TEST_F(EventsTest, HundredsOfStreamsGetEachEventOnceInOrder) {
  constexpr int streams = 300;
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < streams; ++i) conns.push_back(open_stream());
  ASSERT_EQ(server_->hub().subscriberCount(), static_cast<std::size_t>(streams));

  // Published at once, some streams may still be busy with their first event: those
  // keep the first command and drop the second.
  const auto first = burst("first", 2, 10);
  ASSERT_TRUE(live_->run_on_loop([&] {
    for (const auto& c : first) server_->hub().publishCommandJSON(c);
  }));
  std::size_t missed = 0;
  for (auto& conn : conns) {
    ASSERT_EQ(conn->next_event(), event("command", first[0]));
  }
  ASSERT_TRUE(wait_until_idle(streams));
  const auto then = burst("then", 3, 10);
  ASSERT_TRUE(live_->run_on_loop([&] {
    for (const auto& c : then) server_->hub().publishCommandJSON(c);
  }));
  for (auto& conn : conns) {
    auto ev = conn->next_event();
    ASSERT_TRUE(ev.has_value());
    if (*ev == event("command", first[1])) {
      ev = conn->next_event();
    } else {
      ++missed;
    }
    ASSERT_EQ(ev, event("command", then[0]));
    EXPECT_EQ(conn->next_event(), event("command", then[1]));
    EXPECT_EQ(conn->next_event(), event("command", then[2]));
  }
  EXPECT_EQ(server_->hub().counts().dropped.value(), missed);
  for (auto& conn : conns) EXPECT_TRUE(conn->silent_for(std::chrono::milliseconds(1)));
}

TEST_F(EventsTest, DepartedClientsLeaveTheRegistry) {
  auto stays = open_stream();
  auto idle = open_stream();
  auto stuck = open_stream(/*receive_buffer=*/1);
  ASSERT_EQ(server_->hub().subscriberCount(), 3u);

  Conn writer(port());
  // Hold up the stuck stream's writer on a client that does not read.
  for (int i = 0, n = events_to_fill(); i < n; ++i) {
    auto saved = save(writer, renamed("big-" + std::to_string(i) + std::string(kBigEvent, 'y')));
    ASSERT_TRUE(saved.has_value());
    ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK");
    ASSERT_TRUE(stays->next_event().has_value());
    ASSERT_TRUE(idle->next_event().has_value());
  }

  idle.reset();
  EXPECT_TRUE(eventually([&] { return server_->hub().subscriberCount() == 2; }));
  stuck.reset();
  EXPECT_TRUE(eventually([&] { return server_->hub().subscriberCount() == 1; }));

  auto saved = save(writer, renamed("after"));
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(stays->next_event(), event("config", json_of(*saved)));
  ASSERT_TRUE(publish_command("refresh"));
  EXPECT_EQ(stays->next_event(), std::string("event: command\ndata: {\"type\":\"refresh\"}\n\n"));

  stays.reset();
  EXPECT_TRUE(eventually([&] { return server_->hub().subscriberCount() == 0; }));
}

TEST_F(EventsTest, IdleStreamSendsNothing) {
  auto conn = open_stream();
  EXPECT_TRUE(conn->silent_for(std::chrono::milliseconds(1500)));
  EXPECT_EQ(conn->body(), "");
}

}  // namespace
}  // namespace ruk::kiosk
