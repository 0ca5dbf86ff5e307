// Bytes in, reply out: the input is sent as it is over one loopback connection to the
// real listener serving the real routes, over a configuration store in a temporary
// directory. The sending side is then shut, and everything the server sends until it
// closes is read.
//
// The client side runs as coroutines on the listener's own io_context, driven by the
// calling thread: no second thread to hand over to, no blocking calls and no sleeps, so
// an input costs a connect, an accept and the exchange itself.
//
// Properties:
// - every request the server reads gets exactly one well-formed HTTP/1.x reply (an
//   interim 100 Continue aside), in order, with the request's version, a Date and the
//   security headers; a request it cannot read gets a 400, 413 or 431 reply and the
//   connection ends; nothing follows a reply that ends the connection;
// - a request answered 4xx, and any GET or HEAD, leaves the configuration file's bytes
//   as they were (checked around each handler call);
// - the server closes the connection within the time limit.
//
// Restarting the browser looks for systemctl on PATH, which here is an empty directory,
// so no input starts a process.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.hpp"
#include "fuzz/temp_dir.hpp"
#include "internal/platform/fs.hpp"
#include "internal/config/config.hpp"
#include "internal/http/listener.hpp"
#include "internal/kiosk/server.hpp"

namespace {

using namespace ruk;
using ruk::fuzz::require;
using ruk::fuzz::shown;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace fs = std::filesystem;

const ruk::http::HttpOptions kOptions{};

std::string config_bytes(const std::string& path) {
  auto data = platform::read_whole_file(path);
  return data ? *data : "<unreadable: " + data.error().text() + ">";
}

// Around each handler call: a refused request and a read leave the file as it was.
asio::awaitable<void> checked(const http::Handler& inner, const std::string* path, http::Exchange& ex) {
  std::string before = config_bytes(*path);
  co_await inner(ex);
  int status = ex.reply.status;
  bool reading = ex.request.method == "GET" || ex.request.method == "HEAD";
  if ((status >= 400 && status < 500) || reading) {
    require(config_bytes(*path) == before, "the configuration file changed on a refused request or a read",
            ex.request.method + " " + shown(ex.request.target) + " answered " + std::to_string(status));
  }
}

struct World {
  std::string dir;
  std::string config_path;
  std::unique_ptr<config::Store> store;
  std::unique_ptr<kiosk::Server> server;
  config::Config baseline;
  asio::io_context io{1};  // one thread: the caller's, between inputs too
  std::unique_ptr<http::HttpServer> http;
  asio::ip::tcp::endpoint endpoint;
};

// Compares records without their modification time, which every save sets anew.
bool same_settings(config::Config a, config::Config b) {
  a.LastModifiedAt = b.LastModifiedAt = {};
  return a == b;
}

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->dir = ruk::fuzz::temp_dir("http", /*memory=*/true);
    fs::create_directories(w->dir + "/empty-bin");
    ::setenv("PATH", (w->dir + "/empty-bin").c_str(), 1);
    fs::create_directories(w->dir + "/assets/sounds");
    std::ofstream(w->dir + "/assets/sounds/bell.wav", std::ios::binary) << "RIFF0000WAVE";

    w->config_path = w->dir + "/config.json";
    w->store = std::make_unique<config::Store>(w->config_path);
    auto loaded = w->store->LoadOrCreate();
    require(loaded.has_value(), "cannot create the configuration");
    config::Config c = *loaded;
    c.Contents = {{"lobby", "Lobby", "https://example.com/lobby", 30, true, false},
                  {"hidden", "Hidden", "https://example.com/hidden", 0, false, true}};
    c.Sounds["bell"] = "/kiosk/assets/sounds/bell.wav";
    c.ManagementURL = "https://manage.example.com/kiosk";
    auto saved = w->store->Save(c);
    require(saved.has_value(), "cannot save the configuration");
    w->baseline = *saved;

    w->server = kiosk::Server::New(*w->store, "fuzz");
    w->server->SetAssetDir(w->dir + "/assets");
    w->server->SetChromiumArgsPath(w->dir + "/args/chromium-args");
    w->server->SetInterfaceSource([]() -> Result<std::vector<platform::NetInterface>> {
      return std::vector<platform::NetInterface>{{"eth0", true, false, {{192, 168, 1, 20}}}};
    });
    auto routes = w->server->Routes();
    require(routes.has_value(), "no routes");
    const std::string* path = &w->config_path;
    http::Handler wrapped = [inner = std::move(*routes), path](http::Exchange& ex) {
      return checked(inner, path, ex);
    };
    w->http = std::make_unique<http::HttpServer>(w->io, std::move(wrapped), kOptions);
    auto listening = w->http->listen("127.0.0.1:0");
    require(listening.has_value(), "cannot listen", listening ? "" : listening.error().text());
    w->endpoint = {asio::ip::address_v4::loopback(), w->http->port()};
    w->http->start([](const Error& e) { ruk::fuzz::property_failed("the listener failed", e.text()); });
    return w;
  }();
  return *w;
}

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// One input's client side. The sender and the receiver run apart, so a server that
// answers before it has read everything never waits on a client that is still sending.
struct Client {
  explicit Client(asio::io_context& io) : socket(io), deadline(io) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer deadline;
  std::string out;
  int running = 0;
};

asio::awaitable<void> send_all(Client& c, std::string_view input) {
  // An error means the server has stopped reading (it may have answered already).
  co_await asio::async_write(c.socket, asio::buffer(input.data(), input.size()), tuple_awaitable);
  boost::system::error_code ignored;
  c.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  --c.running;
}

asio::awaitable<void> receive_all(Client& c) {
  for (;;) {
    // Straight into the result: a large buffer in the frame would be a fresh
    // allocation for every input.
    std::size_t had = c.out.size();
    c.out.resize(had + 16384);
    auto [ec, n] = co_await c.socket.async_read_some(asio::buffer(c.out.data() + had, 16384), tuple_awaitable);
    c.out.resize(had + n);
    // The end, or a reset after the replies (the server closed with input unread).
    if (ec) break;
  }
  c.deadline.cancel();
  --c.running;
}

// Sends the input on a fresh connection, shuts the sending side and returns everything
// received until the server closes.
std::string exchange(std::string_view input) {
  World& w = world();
  Client c(w.io);
  boost::system::error_code ec;
  c.socket.connect(w.endpoint, ec);  // loopback: the backlog takes it before accept runs
  require(!ec, "cannot connect", ec.message());
  bool late = false;
  c.deadline.expires_after(std::chrono::seconds(10));
  c.deadline.async_wait([&late](const boost::system::error_code& e) { late = !e; });
  c.running = 2;
  asio::co_spawn(w.io, send_all(c, input), asio::detached);
  asio::co_spawn(w.io, receive_all(c), asio::detached);
  while (c.running > 0 && !late) w.io.run_one();
  require(!late, "the server did not close the connection within 10 s", shown(input));
  // Run what the close made ready (the session's last steps, the cancelled deadline)
  // so no handler from this input is left for the next.
  w.io.poll();
  // A reset rather than a wait in TIME_WAIT: thousands of connections a second
  // would otherwise use up the local ports.
  c.socket.set_option(asio::socket_base::linger(true, 0), ec);
  c.socket.close(ec);
  return std::move(c.out);
}

// One request as the server's parser reads it from the input.
struct Sent {
  enum Kind { complete, incomplete, unreadable } kind = complete;
  bool head = false;
  bool keep_alive = false;
  bool expects_continue = false;
  unsigned version = 11;
  bool header_read = false;
};

std::vector<Sent> requests_in(std::string_view input) {
  std::vector<Sent> out;
  while (!input.empty()) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(kOptions.max_header_bytes));
    p.body_limit(kOptions.max_body_bytes);
    Sent s;
    boost::system::error_code ec;
    while (!p.is_done()) {
      std::size_t n = p.put(asio::buffer(input.data(), input.size()), ec);
      input.remove_prefix(n);
      if (ec == bhttp::error::need_more) ec = {};
      if (ec || n == 0) break;  // an error, or nothing more to take without further bytes
    }
    if (p.is_header_done()) {
      s.header_read = true;
      const auto& m = p.get();
      s.head = m.method() == bhttp::verb::head;
      s.keep_alive = m.keep_alive();
      s.version = m.version();
      s.expects_continue = beast::iequals(m[bhttp::field::expect], "100-continue");
    }
    if (ec) {
      s.kind = Sent::unreadable;
      out.push_back(s);
      break;
    }
    if (!p.is_done()) {
      s.kind = Sent::incomplete;
      out.push_back(s);
      break;
    }
    out.push_back(s);
  }
  return out;
}

bool has_token(std::string_view list, std::string_view token) {
  for (std::size_t i = 0; i <= list.size();) {
    std::size_t comma = list.find(',', i);
    if (comma == std::string_view::npos) comma = list.size();
    std::string_view t = list.substr(i, comma - i);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (beast::iequals(t, token)) return true;
    i = comma + 1;
  }
  return false;
}

void check_replies(std::string_view input, std::string_view out) {
  const std::string s = "request " + shown(input) + "\n  reply " + shown(out);
  std::vector<Sent> sent = requests_in(input);
  std::size_t pos = 0;
  for (const Sent& req : sent) {
    if (req.kind == Sent::incomplete) {
      // The server waits for more, then sees the end: no reply, but an interim one when
      // the header section asked for it before the body was cut.
      constexpr std::string_view interim = "HTTP/1.1 100 Continue\r\n\r\n";
      if (req.header_read && req.expects_continue && req.version >= 11 && out.substr(pos) == interim) pos = out.size();
      break;
    }
    for (;;) {
      bhttp::response_parser<bhttp::string_body> p;
      p.eager(true);
      p.header_limit(1u << 20);
      p.body_limit(boost::none);
      if (req.head) p.skip(true);
      std::string_view rest = out.substr(pos);
      require(!rest.empty(), "a request got no reply", s);
      boost::system::error_code ec;
      std::size_t used = 0;
      while (!p.is_done()) {
        std::size_t n = p.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
        used += n;
        if (ec == bhttp::error::need_more) ec = {};
        if (ec) break;
        if (n == 0 || used == rest.size()) {
          // All bytes taken: the close ends a body without a length, or cuts the reply.
          if (!p.is_done()) p.put_eof(ec);
          break;
        }
      }
      bool stream = p.is_header_done() && beast::iequals(p.get()[bhttp::field::content_type], "text/event-stream");
      if (ec && !(stream && ec == bhttp::error::partial_message)) {
        require(false, "a malformed or cut reply (" + ec.message() + ")", s);
      }
      // A stream cut by the close may end inside a chunk the parser has not taken.
      pos = ec ? out.size() : pos + used;
      const auto& m = p.get();
      unsigned want = req.version >= 11 ? 11 : 10;
      // A header section the server could not read may not have told the version.
      if (req.kind == Sent::unreadable && !req.header_read) want = m.version();
      require(m.version() == want, "a reply in another HTTP version", s);
      if (m.result_int() / 100 == 1) {
        // Asked for by any request with a body, HEAD included: the expectation is about the
        // body, not the method.
        require(m.result_int() == 100 && req.expects_continue, "an unexpected interim reply", s);
        continue;
      }
      require(m.find(bhttp::field::date) != m.end(), "a reply without Date", s);
      require(m["X-Content-Type-Options"] == "nosniff", "a reply without X-Content-Type-Options", s);
      require(m["Referrer-Policy"] == "same-origin", "a reply without Referrer-Policy", s);
      if (req.kind == Sent::unreadable) {
        int st = m.result_int();
        require(st == 400 || st == 413 || st == 431, "an unreadable request not answered 400, 413 or 431", s);
      }
      bool ends = req.kind == Sent::unreadable || stream || !req.keep_alive ||
                  has_token(m[bhttp::field::connection], "close");
      if (ends) {
        require(pos == out.size(), "bytes after a reply that ends the connection", s);
        return;
      }
      break;
    }
  }
  require(pos == out.size(), "more replies than requests", s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  ruk::fuzz::no_throw("http exchange", [&] {
    std::string out = exchange(input);
    check_replies(input, out);
    // Each input starts from the same settings.
    if (!same_settings(w.store->Get(), w.baseline)) {
      auto restored = w.store->Save(w.baseline);
      require(restored.has_value(), "cannot restore the configuration");
    }
  });
  return 0;
}
