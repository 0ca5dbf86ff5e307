#pragma once
// Shared by the server's in-process tests: a raw HTTP/1.1 client that sees status
// lines, headers and body bytes exactly as sent (chunked streams included), and a
// fixture running a real Server in a real HttpServer on 127.0.0.1:0.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/http/listener.hpp"
#include "internal/kiosk/server.hpp"

namespace ruk::testkit {

namespace asio = boost::asio;
using kiosk::Server;

using namespace std::chrono_literals;

// ---- A raw HTTP/1.1 client.

struct Answer {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::size_t count(std::string_view name) const {
    std::size_t n = 0;
    for (const auto& [k, v] : headers) n += strcasecmp(k.c_str(), std::string(name).c_str()) == 0;
    return n;
  }
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return v;
    }
    return std::nullopt;
  }
};

class Conn {
 public:
  // A receive buffer size, when given, is set before connecting so the window the
  // server sees is small from the start.
  explicit Conn(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    set_receive_timeout(5s);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
  }
  ~Conn() { close(); }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Every later read waits at most this long for the next bytes.
  void set_receive_timeout(std::chrono::milliseconds limit) {
    timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  // Sends every byte; false once the peer stops taking them (it may have answered already).
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One reply framed by its Content-Length; a reply to HEAD has no body bytes.
  std::optional<Answer> next(bool head = false) {
    auto a = read_head();
    if (!a) return std::nullopt;
    std::size_t length = 0;
    if (auto cl = a->header("Content-Length"); cl && !head) length = std::stoul(*cl);
    while (buf_.size() < length) {
      if (!fill()) return std::nullopt;
    }
    a->body = buf_.substr(0, length);
    buf_.erase(0, length);
    return a;
  }

  // Everything the server sends until it closes the connection.
  std::optional<std::string> rest() {
    while (fill()) {
    }
    if (!eof_) return std::nullopt;
    return std::exchange(buf_, {});
  }

  // True when the server has closed the connection with nothing further sent.
  bool closed() {
    auto r = rest();
    return r && r->empty();
  }

  // ---- Streamed replies: the header section first, then the body decoded from its
  // chunks as they arrive.

  // Reads the header section of a streamed reply; what follows is body.
  std::optional<Answer> stream_head() {
    auto a = read_head();
    if (!a) return std::nullopt;
    auto te = a->header("Transfer-Encoding");
    chunked_ = te && strcasecmp(te->c_str(), "chunked") == 0;
    stream_ = true;
    decode();
    return a;
  }

  // Body bytes decoded so far and not yet taken.
  std::string& body() { return body_; }

  // Reads until the body holds n bytes, or the receive timeout passes.
  bool read_body(std::size_t n) {
    while (body_.size() < n) {
      if (!fill()) return false;
    }
    return true;
  }

  // The next event of an event stream (up to and including its empty line), or
  // nothing when none completes within the receive timeout.
  std::optional<std::string> next_event() {
    std::size_t end;
    while ((end = body_.find("\n\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string event = body_.substr(0, end + 2);
    body_.erase(0, end + 2);
    return event;
  }

  // Reads until nothing arrives for `quiet`; returns the number of bytes read.
  std::size_t drain(std::chrono::milliseconds quiet) {
    set_receive_timeout(quiet);
    std::size_t before = received_;
    while (fill()) {
    }
    set_receive_timeout(5s);
    return received_ - before;
  }

  // True when no byte arrives within `limit`.
  bool silent_for(std::chrono::milliseconds limit) { return drain(limit) == 0 && !eof_; }

  // Chunks received whole so far, their closing line break included.
  std::size_t chunks() const { return chunks_; }

 private:
  enum class Chunk { Size, Data, DataEnd, Last };

  std::optional<Answer> read_head() {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    Answer a = parse_head(std::string_view(buf_).substr(0, end));
    buf_.erase(0, end + 4);
    return a;
  }

  static Answer parse_head(std::string_view head) {
    Answer a;
    std::size_t eol = head.find("\r\n");
    a.status_line = std::string(head.substr(0, eol));
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      std::size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return a;
  }

  // Moves what the raw buffer holds of the body into body_, partial chunks included.
  void decode() {
    if (!chunked_) {
      body_.append(std::exchange(buf_, {}));
      return;
    }
    for (;;) {
      switch (state_) {
        case Chunk::Size: {
          std::size_t eol = buf_.find("\r\n");
          if (eol == std::string::npos) return;
          std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
          buf_.erase(0, eol + 2);
          chunk_left_ = size;
          state_ = size == 0 ? Chunk::Last : Chunk::Data;
          break;
        }
        case Chunk::Data: {
          std::size_t n = std::min(chunk_left_, buf_.size());
          body_.append(buf_, 0, n);
          buf_.erase(0, n);
          chunk_left_ -= n;
          if (chunk_left_ > 0) return;
          state_ = Chunk::DataEnd;
          break;
        }
        case Chunk::DataEnd:
          if (buf_.size() < 2) return;
          if (buf_.compare(0, 2, "\r\n") != 0) ADD_FAILURE() << "chunk not followed by CRLF";
          buf_.erase(0, 2);
          ++chunks_;
          state_ = Chunk::Size;
          break;
        case Chunk::Last:
          return;
      }
    }
  }

  bool fill() {
    char chunk[16384];
    ssize_t n;
    do {
      n = ::recv(fd_, chunk, sizeof chunk, 0);
    } while (n < 0 && errno == EINTR);
    if (n == 0) eof_ = true;
    // A reset after the reply counts as the end too: the server closed with unread input.
    if (n < 0 && errno == ECONNRESET) eof_ = true;
    if (n <= 0) return false;
    received_ += static_cast<std::size_t>(n);
    buf_.append(chunk, static_cast<std::size_t>(n));
    if (stream_) decode();
    return true;
  }

  int fd_ = -1;
  std::string buf_;  // raw bytes not yet taken
  bool eof_ = false;
  std::size_t received_ = 0;
  bool stream_ = false;  // after stream_head: the body is decoded as it arrives
  bool chunked_ = false;
  Chunk state_ = Chunk::Size;
  std::size_t chunk_left_ = 0;
  std::size_t chunks_ = 0;
  std::string body_;
};

inline std::string get(std::string_view target) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// A request with a body framed by Content-Length.
inline std::string request(std::string_view method, std::string_view target, std::string_view body) {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline void ExpectSecurityHeaders(const Answer& a) {
  EXPECT_EQ(a.count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a.count("Referrer-Policy"), 1u);
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin");
}

// Polls pred every 20 ms until it holds or the limit passes.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// ---- A real listener on 127.0.0.1, its io_context run on a thread of its own.

class Live {
 public:
  explicit Live(http::Handler handler) : http_(io_, std::move(handler)) {
    auto listening = http_.listen("127.0.0.1:0");
    if (!listening) throw std::runtime_error(listening.error().text());
    http_.start([](const Error& e) { ADD_FAILURE() << "listener: " << e.text(); });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Live() { stop(); }

  std::uint16_t port() const { return http_.port(); }
  asio::io_context& io() { return io_; }

  // Runs fn on the event loop and waits for it (bounded).
  bool run_on_loop(std::function<void()> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(io_, [fn = std::move(fn), done] {
      fn();
      done->set_value();
    });
    return finished.wait_for(5s) == std::future_status::ready;
  }

  void stop() {
    if (!thread_.joinable()) return;
    asio::co_spawn(io_, http_.shutdown(std::chrono::seconds(2)), [this](std::exception_ptr, Status st) {
      if (!st) ADD_FAILURE() << "shutdown: " << st.error().text();
      io_.stop();
    });
    thread_.join();
  }

 private:
  asio::io_context io_;
  http::HttpServer http_;
  std::thread thread_;
};

// Holds the event loop busy, so the server neither reads nor writes, until released
// or destroyed (at most 10 s either way).
class LoopPause {
 public:
  explicit LoopPause(Live& live) {
    auto entered = std::make_shared<std::promise<void>>();
    auto running = entered->get_future();
    asio::post(live.io(), [entered, release = release_->get_future().share()] {
      entered->set_value();
      release.wait_for(10s);
    });
    paused_ = running.wait_for(5s) == std::future_status::ready;
  }
  ~LoopPause() { release(); }
  LoopPause(const LoopPause&) = delete;
  LoopPause& operator=(const LoopPause&) = delete;

  bool paused() const { return paused_; }
  void release() {
    if (!released_) release_->set_value();
    released_ = true;
  }

 private:
  std::shared_ptr<std::promise<void>> release_ = std::make_shared<std::promise<void>>();
  bool paused_ = false;
  bool released_ = false;
};

// ---- A Server over a Store in a fresh temporary directory, listening on 127.0.0.1.

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "ruk-server-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    store_ = std::make_unique<config::Store>(dir_ + "/config.json");
    auto loaded = store_->LoadOrCreate();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    server_ = Server::New(*store_, version());
    ConfigureServer(*server_);
    auto routes = server_->Routes();
    ASSERT_TRUE(routes.has_value()) << routes.error().text();
    live_ = std::make_unique<Live>(std::move(*routes));
  }

  void TearDown() override {
    live_.reset();
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  virtual std::string version() const { return "test"; }
  // Called before the server starts listening.
  virtual void ConfigureServer(Server&) {}

  std::uint16_t port() const { return live_->port(); }

  // One request on a connection of its own.
  std::optional<Answer> call(std::string_view method, std::string_view target, std::string_view body = {}) {
    Conn conn(port());
    if (!conn.send(request(method, target, body))) return std::nullopt;
    return conn.next(method == "HEAD");
  }

  std::string dir_;
  std::unique_ptr<config::Store> store_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Live> live_;
};

}  // namespace ruk::testkit
