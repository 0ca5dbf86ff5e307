#include "internal/kiosk/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/http/reply.hpp"
#include "internal/http/router.hpp"
#include "tests/support/server_fixture.hpp"

namespace ruk::kiosk {
namespace {

constexpr std::string_view kVersion = "1.0-<&>";
constexpr std::string_view kVersionJson = "1.0-\\u003c\\u0026\\u003e";
constexpr std::size_t kBodyCap = 1024 * 1024;

using namespace testkit;

class ServerTest : public ServerFixture {
 protected:
  std::string version() const override { return std::string(kVersion); }
};

// ---- Routes, status codes, redirects and reply conventions.

TEST_F(ServerTest, RepliesByRouteAndMethod) {
  const std::string health = R"({"status":"ok"})" "\n";
  const std::string version = R"({"version":")" + std::string(kVersionJson) + "\"}\n";
  const std::string root = R"({"service":"ruk-kiosk","version":")" + std::string(kVersionJson) + "\"}\n";
  const std::string not_allowed = R"({"error":"method not allowed"})" "\n";
  const std::string not_found = "404 page not found\n";
  const std::string json = "application/json";
  const std::string text = "text/plain; charset=utf-8";
  const std::string html = "text/html; charset=utf-8";
  const std::optional<std::string> none;
  struct Case {
    std::string method, target;
    std::string status_line;
    std::optional<std::string> content_type, allow, location;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/health", "HTTP/1.1 200 OK", json, none, none, health},
      {"GET", "/api/version", "HTTP/1.1 200 OK", json, none, none, version},
      {"GET", "/", "HTTP/1.1 200 OK", json, none, none, root},
      {"GET", "/?x=1", "HTTP/1.1 200 OK", json, none, none, root},
      // The method check is exact: other methods, HEAD and letter case included.
      {"POST", "/health", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, not_allowed},
      {"OPTIONS", "/health", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, not_allowed},
      {"HEAD", "/health", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, ""},
      {"get", "/health", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, not_allowed},
      {"POST", "/", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, not_allowed},
      {"PUT", "/api/version", "HTTP/1.1 405 Method Not Allowed", json, "GET", none, not_allowed},
      // The path is checked before the method.
      {"POST", "/missing", "HTTP/1.1 404 Not Found", text, none, none, not_found},
      {"GET", "/missing/deeper", "HTTP/1.1 404 Not Found", text, none, none, not_found},
      // Exact patterns take their own path only.
      {"GET", "/api/version/", "HTTP/1.1 404 Not Found", text, none, none, not_found},
      {"GET", "/api", "HTTP/1.1 404 Not Found", text, none, none, not_found},
      {"GET", "/healthz", "HTTP/1.1 404 Not Found", text, none, none, not_found},
      // Unclean paths are redirected before any handler runs, the query kept.
      {"GET", "//health", "HTTP/1.1 301 Moved Permanently", html, none, "/health",
       "<a href=\"/health\">Moved Permanently</a>.\n\n"},
      {"GET", "/x/../health?a=1&b=2", "HTTP/1.1 301 Moved Permanently", html, none, "/health?a=1&b=2",
       "<a href=\"/health?a=1&amp;b=2\">Moved Permanently</a>.\n\n"},
      {"GET", "/api/./version", "HTTP/1.1 301 Moved Permanently", html, none, "/api/version",
       "<a href=\"/api/version\">Moved Permanently</a>.\n\n"},
      {"HEAD", "//health", "HTTP/1.1 301 Moved Permanently", html, none, "/health", ""},
      {"POST", "//health", "HTTP/1.1 301 Moved Permanently", none, none, "/health", ""},
      {"POST", "/missing/../health", "HTTP/1.1 301 Moved Permanently", none, none, "/health", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Conn conn(port());
    // Closing after the reply lets every byte that follows the header be seen.
    ASSERT_TRUE(conn.send(c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    bool head = c.method == "HEAD";
    auto a = conn.next(head);
    ASSERT_TRUE(a.has_value());
    auto trailing = conn.rest();
    ASSERT_TRUE(trailing.has_value());
    a->body += *trailing;

    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_EQ(a->header("Content-Type"), c.content_type);
    EXPECT_EQ(a->header("Allow"), c.allow);
    EXPECT_EQ(a->header("Location"), c.location);
    EXPECT_EQ(a->body, c.body);
    if (!head) {
      EXPECT_EQ(a->header("Content-Length"), std::to_string(c.body.size()));
    }
    ExpectSecurityHeaders(*a);
  }
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  Conn conn(port());
  ASSERT_TRUE(conn.send(get("/health")));
  auto first = conn.next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->body, "{\"status\":\"ok\"}\n");

  ASSERT_TRUE(conn.send(get("/api/version")));
  auto second = conn.next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->body, "{\"version\":\"" + std::string(kVersionJson) + "\"}\n");

  // Three requests in one write, a HEAD among them: answered in order, the HEAD
  // reply without body bytes so the next reply starts right after its header.
  ASSERT_TRUE(conn.send(get("/api/version") + "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/health")));
  auto a = conn.next();
  auto b = conn.next(/*head=*/true);
  auto c = conn.next();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->body, second->body);
  EXPECT_EQ(b->status_line, "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(c->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(c->body, first->body);
}

TEST_F(ServerTest, LaterMinorVersionIsServedAsHTTP11) {
  // Kept alive as 1.1 is, and answered in 1.1, whether the request line comes whole
  // or cut before its version's minor digit.
  Conn conn(port());
  for (int i = 0; i < 2; ++i) {
    if (i == 0) {
      ASSERT_TRUE(conn.send("GET /health HTTP/1.2\r\nHost: 127.0.0.1\r\n\r\n"));
    } else {
      ASSERT_TRUE(conn.send("GET /health HTTP/1."));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ASSERT_TRUE(conn.send("2\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->body, "{\"status\":\"ok\"}\n");
    EXPECT_EQ(a->header("Connection"), std::nullopt);
  }
}

TEST_F(ServerTest, ExpectContinueOnlyForHTTP11) {
  struct Case {
    const char* version;
    bool interim;
  };
  for (const Case& c : {Case{"HTTP/1.1", true}, Case{"HTTP/1.0", false}}) {
    SCOPED_TRACE(c.version);
    Conn conn(port());
    ASSERT_TRUE(conn.send(std::string("POST /api/display/info ") + c.version +
                          "\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
    if (c.interim) {
      auto cont = conn.next();
      ASSERT_TRUE(cont.has_value());
      EXPECT_EQ(cont->status_line, "HTTP/1.1 100 Continue");
    } else {
      // The header section alone is waiting for its body: nothing may be sent yet.
      EXPECT_TRUE(conn.silent_for(std::chrono::milliseconds(300)));
    }
    ASSERT_TRUE(conn.send("null"));
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, std::string(c.version) + " 200 OK");
  }
}

TEST_F(ServerTest, BodyCap) {
  struct Case {
    const char* name;
    bool chunked;
    std::size_t size;
    bool too_large;
  };
  const Case cases[] = {
      {"length at cap", false, kBodyCap, false},
      {"length over cap", false, kBodyCap + 1, true},
      {"chunked at cap", true, kBodyCap, false},
      {"chunked over cap", true, kBodyCap + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body(c.size, 'x');
    std::string request = "POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    if (c.chunked) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx", c.size);
      request += "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + body + "\r\n0\r\n\r\n";
    } else {
      request += "Content-Length: " + std::to_string(c.size) + "\r\n\r\n" + body;
    }
    Conn conn(port());
    // Over the cap the server may answer and close before it has taken every byte.
    bool sent = conn.send(request);
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    ExpectSecurityHeaders(*a);
    if (c.too_large) {
      EXPECT_EQ(a->status_line, "HTTP/1.1 413 Payload Too Large");
      EXPECT_EQ(a->header("Content-Type"), "application/json");
      EXPECT_EQ(a->body, "{\"error\":\"request body too large\"}\n");
      EXPECT_TRUE(conn.closed());
    } else {
      ASSERT_TRUE(sent);
      // The route saw the request, and the whole body was consumed: the
      // connection is ready for the next request.
      EXPECT_EQ(a->status_line, "HTTP/1.1 405 Method Not Allowed");
      ASSERT_TRUE(conn.send(get("/health")));
      auto next = conn.next();
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status_line, "HTTP/1.1 200 OK");
    }
  }
}

TEST_F(ServerTest, MalformedRequestIsBadRequest) {
  struct Case {
    const char* name;
    std::string request;
    std::string body;
    bool head = false;  // the reply carries no body bytes
  };
  const Case cases[] = {
      {"no spaces", "GARBAGE\r\n\r\n", "400 Bad Request"},
      {"no version", "GET /health\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
      {"extra word", "GET /health HTTP/1.1 extra\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
      {"relative target", "GET health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
      {"bad escape", "GET /he%zzlth HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "400 Bad Request"},
      {"no host", "GET /health HTTP/1.1\r\n\r\n", "400 Bad Request: missing required Host header"},
      {"no host on HEAD", "HEAD /health HTTP/1.1\r\n\r\n", "", true},
      {"two hosts", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"two hosts, same name", "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: 127.0.0.1\r\n\r\n",
       "400 Bad Request: too many Host headers"},
      {"bad chunk on HEAD", "HEAD /health HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.next(c.head);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(a->header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a->body, c.body);
    ExpectSecurityHeaders(*a);
    EXPECT_TRUE(conn.closed());
  }
}

// ---- The router on its own: longest match, subtree roots, cleaning.

TEST(Router, LongestMatchSubtreesAndRedirects) {
  auto router = std::make_shared<http::Router>();
  for (const char* pattern : {"/a", "/a/", "/a/b/"}) {
    // The body names the pattern the exchange records as the one that took it.
    router->handle(pattern, [router = router.get()](http::Exchange& ex) -> asio::awaitable<void> {
      ex.reply.body = router->patterns().at(ex.route);
      co_return;
    });
  }
  Live live([router](http::Exchange& ex) { return router->serve(ex); });

  struct Case {
    std::string target;
    std::string status_line;
    std::string body;                     // for 200: the pattern that answered
    std::optional<std::string> location;  // for 301
  };
  const char* ok = "HTTP/1.1 200 OK";
  const char* moved = "HTTP/1.1 301 Moved Permanently";
  const char* missing = "HTTP/1.1 404 Not Found";
  const Case cases[] = {
      {"/a", ok, "/a", {}},  // own exact pattern: no redirect to "/a/"
      {"/a/", ok, "/a/", {}},
      {"/a/x", ok, "/a/", {}},
      {"/a/bc", ok, "/a/", {}},  // "/a/b/" covers whole elements only
      {"/a/b/", ok, "/a/b/", {}},
      {"/a/b/c/d", ok, "/a/b/", {}},
      {"/a/b", moved, "", "/a/b/"},
      {"/a/b?q=1&r=%20", moved, "", "/a/b/?q=1&r=%20"},
      {"/a//b/c?k=v", moved, "", "/a/b/c?k=v"},
      {"/a/./x", moved, "", "/a/x"},
      {"/a/../../a", moved, "", "/a"},
      {"/a//x%20y", moved, "", "/a/x%20y"},
      {"/b", missing, "404 page not found\n", {}},
      {"/", missing, "404 page not found\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Conn conn(live.port());
    ASSERT_TRUE(conn.send(get(c.target)));
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, c.status_line);
    EXPECT_EQ(a->header("Location"), c.location);
    if (!c.location) {
      EXPECT_EQ(a->body, c.body);
    }
  }
}

// ---- Reply bodies of any size arrive whole and framed: those the socket takes at once
// and those it takes only in part, the rest going out as the client reads.

std::string sized_body(std::size_t n) {
  std::string body(n, ' ');
  for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<char>('a' + i % 23);
  return body;
}

asio::awaitable<void> sized(http::Exchange& ex) {
  ex.reply.status = 200;
  ex.reply.body = sized_body(std::stoul(ex.request.path.substr(1)));
  co_return;
}

TEST(HttpServer, ReplyBodiesArriveWholeAtAnySize) {
  Live live(sized);
  // A small window: the largest body cannot leave in one send.
  Conn conn(live.port(), 4096);
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{2048}, std::size_t{2049}, std::size_t{8} << 20}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(conn.send(get("/" + std::to_string(n))));
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
    EXPECT_EQ(a->header("Content-Length"), std::to_string(n));
    EXPECT_TRUE(a->body == sized_body(n));
  }
  // HEAD announces the length and sends no body: the next reply follows at once.
  ASSERT_TRUE(conn.send("HEAD /5000 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + get("/3")));
  auto head = conn.next(/*head=*/true);
  auto after = conn.next();
  ASSERT_TRUE(head && after);
  EXPECT_EQ(head->header("Content-Length"), "5000");
  EXPECT_EQ(after->body, "abc");
}

// ---- Busy kept-alive connections: the next request may be read before the event loop
// reports it or after; whatever the timing, each gets its own reply, and a connection the
// client closes is freed.

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(HttpServer, BusyConnectionsEachGetTheirOwnReplies) {
  Live live(sized);
  const std::size_t before = open_descriptors();
  constexpr int kClients = 8, kRequests = 300;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Conn conn(live.port());
      for (int i = 0; i < kRequests; ++i) {
        const std::size_t n = static_cast<std::size_t>(c * kRequests + i) % 97;
        const std::string request = get("/" + std::to_string(n));
        bool sent = true;
        switch (i % 10) {  // mostly back to back; now and then split or late
          case 3:
            sent = conn.send(request.substr(0, 10));
            std::this_thread::sleep_for(5ms);
            sent = sent && conn.send(request.substr(10));
            break;
          case 7:
            std::this_thread::sleep_for(5ms);
            sent = conn.send(request);
            break;
          default:
            sent = conn.send(request);
        }
        auto a = sent ? conn.next() : std::nullopt;
        if (!a || a->body != sized_body(n)) {
          ++wrong;
          return;
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(eventually([&] { return open_descriptors() == before; }));
}

// ---- A failing handler still yields a reply with the security headers.

asio::awaitable<void> failing(http::Exchange&) {
  throw std::runtime_error("boom");
  co_return;
}

TEST(HttpServer, HandlerFailureKeepsSecurityHeaders) {
  Live live(http::withSecurityHeaders(failing));
  Conn conn(live.port());
  ASSERT_TRUE(conn.send(get("/")));
  auto a = conn.next();
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(a->body, "{\"error\":\"internal server error\"}\n");
  ExpectSecurityHeaders(*a);
}

}  // namespace
}  // namespace ruk::kiosk
