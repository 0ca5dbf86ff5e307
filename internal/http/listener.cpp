#include "internal/http/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/status.hpp>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <span>
#include <list>
#include <map>
#include <optional>

#include "internal/common/log.hpp"
#include "internal/common/text.hpp"
#include "internal/http/codec.hpp"
#include "internal/http/dates.hpp"
#include "internal/http/reply.hpp"

namespace ruk::http {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::string_view_literals;
using asio::use_awaitable;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// The Date header, formatted once per second.
std::string_view http_date() {
  static std::time_t last = 0;
  static std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = formatHttpDate(now);
  }
  return text;
}

bool body_allowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Splits a request target (origin form, absolute form or "*") into path and query.
bool parse_target(std::string_view target, Request& r) {
  if (target == "*") {
    r.path = r.raw_path = "*";
    return true;
  }
  std::string_view t = target;
  if (t.empty()) return false;
  if (t[0] != '/') {
    std::size_t scheme_end = t.find("://");
    if (scheme_end == std::string_view::npos) return false;
    std::size_t slash = t.find_first_of("/?", scheme_end + 3);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  std::size_t q = t.find('?');
  if (q != std::string_view::npos) {
    r.has_query = true;
    r.raw_query = std::string(t.substr(q + 1));
    t = t.substr(0, q);
  }
  r.raw_path = std::string(t);
  return unescape_path(t, r.path);
}

void set_socket_options(tcp::socket& s) {
  int fd = s.native_handle();
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Keep-alive probes notice peers that vanished without closing.
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  int idle = 15, interval = 15, count = 9;
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

bool temporary_accept_error(const boost::system::error_code& ec) {
  using boost::system::errc::errc_t;
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EINTR: case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

}  // namespace

struct Session;

// A client address, an IPv4 one in its IPv6-mapped form, so that a dual-stack socket
// counts a client the same way whichever family it connected with.
using AddressKey = asio::ip::address_v6::bytes_type;

// A request's share of the memory budget for bodies, given back when the request
// ends, however it ends.
class BodyShare {
 public:
  BodyShare(std::size_t& used, std::size_t budget) : used_(used), budget_(budget) {}
  ~BodyShare() { used_ -= held_; }
  BodyShare(const BodyShare&) = delete;
  BodyShare& operator=(const BodyShare&) = delete;

  // Grows the share to n bytes; false, changing nothing, when that would pass the budget.
  bool grow_to(std::size_t n) {
    if (n <= held_) return true;
    if (used_ + (n - held_) > budget_) return false;
    used_ += n - held_;
    held_ = n;
    return true;
  }

 private:
  std::size_t& used_;
  std::size_t budget_;
  std::size_t held_ = 0;
};

// After a reply, the client needs a moment to send its next request: a read tried at
// once finds nothing and costs a system call. With other connections to serve, a read
// put behind their work usually finds the request instead. Whether it does depends on the
// load, so the server keeps score and stops deferring while deferred reads mostly miss,
// trying one now and then to notice when the load has changed.
namespace {
class ReadAhead {
 public:
  bool worth_trying() { return score_ >= 0 || ++skipped_ % probe_every == 0; }
  void record(bool found) { score_ = found ? std::min(score_ + 1, top) : std::max(score_ - 2, bottom); }

 private:
  static constexpr int top = 16, bottom = -16;
  static constexpr unsigned probe_every = 32;
  int score_ = 0;
  unsigned skipped_ = 0;
};
}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(asio::io_context& io, Handler h, HttpOptions o)
      : io(io), handler(std::move(h)), options(o), acceptor(io), drained(io) {}

  asio::io_context& io;
  Handler handler;
  HttpOptions options;
  tcp::acceptor acceptor;
  std::string address;
  bool stopping = false;
  std::list<Session*> sessions;
  asio::steady_timer drained;
  std::size_t body_memory = 0;                     // bodies' shares, all connections
  ReadAhead read_ahead;
  std::map<AddressKey, std::size_t> per_address;   // open connections by client address
  std::map<AddressKey, std::chrono::steady_clock::time_point> cap_logged;  // last log line

  asio::awaitable<void> accept_loop(std::function<void(const Error&)> on_error);
  asio::awaitable<void> serve(tcp::socket socket, AddressKey client);
  // Counts a new connection of client; false (counting nothing) when its address
  // already holds as many as it may.
  bool admit(const asio::ip::address& client, AddressKey& key);
  void leave(const AddressKey& key);
};

struct Session {
  explicit Session(tcp::socket s) : stream(std::move(s)) {}
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  std::string head;  // reused for every reply's status line and header fields
  bool idle = true;
  bool unsent_limited = false;  // see write_reply
};

namespace {

void append_field(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": "sv);
  const std::size_t from = out.size();
  out.append(value);
  // A line break in a value would end the header section early.
  for (std::size_t i = from; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
  out.append("\r\n"sv);
}

constexpr std::size_t failed_send = static_cast<std::size_t>(-1);
constexpr std::size_t failed_receive = static_cast<std::size_t>(-1);

// Reads what has arrived without waiting: the bytes read (0 when none have), or
// failed_receive when the peer has closed or the connection has failed.
std::size_t receive_now(tcp::socket& socket, asio::mutable_buffer into) {
  ssize_t n;
  do n = ::recv(socket.native_handle(), into.data(), into.size(), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n > 0) return static_cast<std::size_t>(n);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? 0 : failed_receive;
}

// Sends what the socket takes of parts without waiting: the bytes taken (0 when it takes
// none now), or failed_send when the connection has failed. One part goes with a plain
// send, several with one sendmsg.
std::size_t send_now(tcp::socket& socket, std::span<iovec> parts) {
  int fd = socket.native_handle();
  ssize_t n;
  do {
    if (parts.size() == 1) {
      n = ::send(fd, parts[0].iov_base, parts[0].iov_len, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      msghdr msg{};
      msg.msg_iov = parts.data();
      msg.msg_iovlen = parts.size();
      n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<std::size_t>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : failed_send;
}

// Status line and header fields of a reply. length < 0 announces no length.
void serialize_head(std::string& out, const Reply& r, unsigned version, bool keep_alive, long long length,
                    bool chunked) {
  out.clear();
  out.append(version >= 11 ? "HTTP/1.1 "sv : "HTTP/1.0 "sv);
  out.append(std::to_string(r.status)).push_back(' ');
  out.append(reasonPhrase(r.status)).append("\r\n"sv);
  for (const auto& f : r.headers) append_field(out, f.name, f.value);
  append_field(out, "Date", http_date());
  if (length >= 0) append_field(out, "Content-Length", std::to_string(length));
  if (chunked) out.append("Transfer-Encoding: chunked\r\n"sv);
  if (!r.headers.has("Connection")) {
    if (!keep_alive) {
      out.append("Connection: close\r\n"sv);
    } else if (version < 11) {
      out.append("Connection: keep-alive\r\n"sv);
    }
  }
  out.append("\r\n"sv);
}

class ExchangeImpl final : public Exchange {
 public:
  explicit ExchangeImpl(Session& s) : session_(s) {}
  ~ExchangeImpl() override {
    if (watch_ && watch_->active) {
      watch_->active = false;
      boost::system::error_code ignored;
      session_.stream.socket().cancel(ignored);
    }
  }

  bool streamed() const { return streamed_; }

  bool can_stream() const override { return true; }

  asio::awaitable<bool> start_stream() override {
    streamed_ = true;
    // HTTP/1.0 has no chunks: the body ends when the connection does.
    chunked_ = request.version >= 11;
    serialize_head(session_.head, reply, request.version, chunked_, -1, chunked_);
    // The request is fully read and the reply's fields are in the head: while the stream
    // lives (days, on a kiosk) none of their storage is needed.
    session_.buffer.clear();
    session_.buffer.shrink_to_fit();
    request.headers = Headers();
    request.body = std::string();
    reply.headers = Headers();
    auto [ec, n] = co_await asio::async_write(session_.stream, asio::buffer(session_.head), tuple_awaitable);
    session_.head = std::string();
    failed_ = static_cast<bool>(ec);
    co_return !failed_;
  }

  asio::awaitable<bool> write_part(std::string_view data) override {
    if (!co_await flush()) co_return false;
    if (data.empty()) co_return true;
    boost::system::error_code ec;
    if (chunked_) {
      char size[24];
      int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
      std::array<asio::const_buffer, 3> parts{asio::const_buffer(size, static_cast<std::size_t>(n)),
                                              asio::const_buffer(data.data(), data.size()),
                                              asio::const_buffer("\r\n", 2)};
      std::tie(ec, std::ignore) = co_await asio::async_write(session_.stream, parts, tuple_awaitable);
    } else {
      std::tie(ec, std::ignore) =
          co_await asio::async_write(session_.stream, asio::const_buffer(data.data(), data.size()), tuple_awaitable);
    }
    failed_ = static_cast<bool>(ec);
    co_return !failed_;
  }

  std::string client_address() const override {
    boost::system::error_code ec;
    auto address = session_.stream.socket().remote_endpoint(ec).address();
    if (ec) return {};
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
      return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    }
    return address.to_string();
  }

  WriteNow try_write_part(std::string_view data) override {
    if (failed_ || !rest_.empty()) return WriteNow::none;
    if (data.empty()) return WriteNow::sent;
    char size[24];
    std::array<iovec, 3> parts{};
    std::size_t count = 0;
    if (chunked_) parts[count++] = {size, static_cast<std::size_t>(std::snprintf(size, sizeof size, "%zx\r\n", data.size()))};
    parts[count++] = {const_cast<char*>(data.data()), data.size()};
    if (chunked_) parts[count++] = {const_cast<char*>("\r\n"), 2};
    std::size_t skip = send_now(session_.stream.socket(), std::span(parts.data(), count));
    if (skip == failed_send) failed_ = true;
    if (skip == failed_send || skip == 0) return WriteNow::none;
    // What the socket did not take is kept, framing included, for flush().
    for (std::size_t i = 0; i < count; ++i) {
      const auto* base = static_cast<const char*>(parts[i].iov_base);
      if (skip >= parts[i].iov_len) {
        skip -= parts[i].iov_len;
        continue;
      }
      rest_.append(base + skip, parts[i].iov_len - skip);
      skip = 0;
    }
    return rest_.empty() ? WriteNow::sent : WriteNow::partial;
  }

  asio::awaitable<bool> flush() override {
    if (failed_) co_return false;
    if (rest_.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(session_.stream, asio::buffer(rest_), tuple_awaitable);
    rest_ = std::string();
    failed_ = static_cast<bool>(ec);
    co_return !failed_;
  }

  void watch_client_gone(std::function<void()> on_gone) override {
    watch_ = std::make_shared<Watch>();
    watch_->on_gone = std::move(on_gone);
    arm_watch();
  }

 private:
  struct Watch {
    bool active = true;
    std::function<void()> on_gone;
  };

  // Readable during a reply: the peer closed or failed, or it sent more bytes. Those
  // are its next requests, sent ahead (pipelining): kept for after this reply, up to
  // a bound. A stream ends with its connection, so what comes during one is dropped.
  bool peer_closed() {
    static constexpr std::size_t kept_limit = 64 * 1024;
    auto& buffer = session_.buffer;
    char scratch[512];
    bool keep = !streamed_ && buffer.size() < kept_limit;
    asio::mutable_buffer into = keep ? buffer.prepare(4096) : asio::buffer(scratch);
    ssize_t n = ::recv(session_.stream.socket().native_handle(), into.data(), into.size(), MSG_DONTWAIT);
    if (keep && n > 0) buffer.commit(static_cast<std::size_t>(n));
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
  }

  void arm_watch() {
    session_.stream.socket().async_wait(tcp::socket::wait_read,
                                        [this, w = watch_](const boost::system::error_code& ec) {
                                          if (!w->active) return;  // the exchange has ended
                                          if (!ec && !peer_closed()) {
                                            arm_watch();
                                            return;
                                          }
                                          w->active = false;
                                          w->on_gone();
                                        });
  }

  Session& session_;
  std::shared_ptr<Watch> watch_;
  bool streamed_ = false;
  bool chunked_ = true;
  bool failed_ = false;
  std::string rest_;  // of a part try_write_part could send only in part
};

// A reply the connection layer makes itself, for requests no handler can see.
void protocol_error(Reply& r, int status, std::string_view text) {
  set_security_headers(r.headers);
  r.status = status;
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::string(text);
}

// Sends length bytes of the file from offset straight from the page cache to the
// socket, as fast as the client takes them: nothing is held in memory for a client
// that stops reading. False when the connection failed or the file shrank (the
// announced length can no longer be kept).
asio::awaitable<bool> send_file(Session& s, int fd, std::int64_t offset, std::int64_t length) {
  // One step at most per turn of the event loop, so that a fast client cannot keep
  // the others waiting.
  static constexpr std::int64_t step = 1024 * 1024;
  auto& socket = s.stream.socket();
  off_t at = offset;
  std::int64_t left = length;
  while (left > 0) {
    ssize_t n = ::sendfile(socket.native_handle(), fd, &at, static_cast<std::size_t>(std::min(left, step)));
    if (n > 0) {
      left -= n;
      if (left > 0) co_await asio::post(socket.get_executor(), use_awaitable);
      continue;
    }
    if (n == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_write, tuple_awaitable);
    if (ec) co_return false;
  }
  co_return true;
}

// The body of a file reply: each part's text, then its bytes from the file.
asio::awaitable<bool> write_file_body(Session& s, const FileParts& file) {
  for (const auto& part : file.parts) {
    if (!part.text.empty()) {
      auto [ec, n] = co_await asio::async_write(s.stream, asio::buffer(part.text), tuple_awaitable);
      if (ec) co_return false;
    }
    if (!co_await send_file(s, file.fd, part.offset, part.length)) co_return false;
  }
  if (file.trailer.empty()) co_return true;
  auto [ec, n] = co_await asio::async_write(s.stream, asio::buffer(file.trailer), tuple_awaitable);
  co_return !ec;
}

void set_cork(Session& s, bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(s.stream.socket().native_handle(), IPPROTO_TCP, TCP_CORK, &v, sizeof v);
}

asio::awaitable<bool> write_reply(Session& s, const Reply& r, unsigned version, bool keep_alive, bool head) {
  std::string_view body = r.body.view();
  bool with_body = body_allowed(r.status);
  serialize_head(s.head, r, version, keep_alive, with_body ? static_cast<long long>(r.body.size()) : -1, false);
  const FileParts* file = with_body && !head ? r.body.file() : nullptr;
  if (file) {
    boost::system::error_code ignored;
    if (!s.unsent_limited) {
      // File bytes sent but not yet taken by the client stay near 128 KiB, instead of
      // the send buffer's several MiB: a thousand slow readers of a large file would
      // otherwise put the system's TCP memory under pressure, where every connection
      // slows down. What is in flight to a fast client does not count.
      int unsent = 128 * 1024;
      ::setsockopt(s.stream.socket().native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
      s.unsent_limited = true;
    }
    // Corked, the head and the part headers leave in full packets with the file's bytes.
    s.stream.socket().native_non_blocking(true, ignored);
    set_cork(s, true);
    auto [ec, n] = co_await asio::async_write(s.stream, asio::buffer(s.head), tuple_awaitable);
    bool ok = !ec && co_await write_file_body(s, *file);
    set_cork(s, false);
    co_return ok;
  }
  std::string_view tail = with_body && !head ? body : std::string_view();
  // A small body joins the head: one buffer, one plain send.
  if (!tail.empty() && tail.size() <= 2048) {
    s.head.append(tail);
    tail = {};
  }
  // Most replies fit the socket's buffer at once: sent here, with no trip through the
  // event loop; what the socket does not take goes out asynchronously.
  std::array<iovec, 2> out{{{s.head.data(), s.head.size()}, {const_cast<char*>(tail.data()), tail.size()}}};
  std::size_t sent = send_now(s.stream.socket(), std::span(out.data(), tail.empty() ? 1 : 2));
  if (sent == failed_send) co_return false;
  std::array<asio::const_buffer, 2> parts{};
  std::size_t count = 0;
  if (sent < s.head.size()) parts[count++] = asio::buffer(s.head.data() + sent, s.head.size() - sent);
  sent = sent < s.head.size() ? 0 : sent - s.head.size();
  if (sent < tail.size()) parts[count++] = asio::const_buffer(tail.data() + sent, tail.size() - sent);
  if (count == 0) co_return true;
  auto [ec, n] = co_await asio::async_write(s.stream.socket(), std::span(parts.data(), count), tuple_awaitable);
  co_return !ec;
}

// After an error reply sent before the request was read to its end: stop sending,
// then read and drop what the client is still uploading for a short while, so the
// close does not turn into a reset that could destroy the reply in flight.
asio::awaitable<void> linger_close(Session& s) {
  boost::system::error_code ignored;
  s.stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  char scratch[4096];
  std::size_t total = 0;
  s.stream.expires_after(std::chrono::milliseconds(500));
  while (total < 256 * 1024) {
    auto [ec, n] = co_await s.stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
    if (ec) break;
    total += n;
  }
  s.stream.expires_never();
}

bool is_protocol_error(const boost::system::error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_target).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message && ec != http::error::need_more;
}

using Parser = http::request_parser<http::string_body>;

// The reply to a request that could not be read: 413, 431 or 400; none when there is
// nobody to answer (timeout, closed or failed connection).
std::optional<Reply> read_error_reply(const boost::system::error_code& ec) {
  Reply r;
  if (ec == http::error::body_limit) {
    set_security_headers(r.headers);
    writeError(r, 413, "request body too large");
  } else if (ec == http::error::header_limit) {
    protocol_error(r, 431, "431 Request Header Fields Too Large");
  } else if (is_protocol_error(ec)) {
    protocol_error(r, 400, "400 Bad Request");
  } else {
    return std::nullopt;
  }
  return r;
}

// "HTTP/1.x" with x above 1 at the end of a complete request line at the start of the
// buffer becomes "HTTP/1.1", in place: a later minor version speaks at least 1.1 and
// is served as 1.1, where the parser would refuse it.
void accept_later_minor_version(beast::flat_buffer& buffer) {
  auto data = buffer.data();
  char* p = static_cast<char*>(data.data());
  std::string_view text(p, data.size());
  std::size_t eol = text.find("\r\n");
  if (eol == std::string_view::npos || eol < 9) return;
  char& minor = p[eol - 1];
  if (text.substr(eol - 9, 8) == " HTTP/1." && minor >= '2' && minor <= '9') minor = '1';
}

// Parses what the buffer holds of a header section; need_more is no error here.
void put_header(beast::flat_buffer& buffer, Parser& parser, boost::system::error_code& ec) {
  if (parser.get().method_string().empty()) accept_later_minor_version(buffer);  // no request line yet
  buffer.consume(parser.put(buffer.data(), ec));
  if (ec == http::error::need_more) ec = {};
}

// Reads what the buffered bytes did not complete: the rest of the header section
// within the header limit (its clock starts now), then the body within the memory
// budget (busy when it would pass it), answering an expectation of 100-continue
// first. Only requests that need it pay for this frame.
asio::awaitable<void> read_rest(Session& session, Parser& parser, const HttpOptions& options, BodyShare& share,
                                boost::system::error_code& ec, bool& in_body, bool& busy) {
  if (!parser.is_header_done()) {
    session.stream.expires_after(options.header_timeout);
    while (!ec && !parser.is_header_done()) {
      auto [read_ec, n] = co_await session.stream.async_read_some(session.buffer.prepare(4096), tuple_awaitable);
      if (read_ec == asio::error::eof) {
        ec = parser.got_some() ? http::error::partial_message : http::error::end_of_stream;
      } else if (read_ec) {
        ec = read_ec;
      } else {
        session.buffer.commit(n);
        put_header(session.buffer, parser, ec);
      }
    }
    session.stream.expires_never();
    if (ec || parser.is_done()) co_return;
  }
  in_body = true;
  // An announced length is taken whole as the body starts; one over the cap is
  // refused by the parser with 413 and needs no share.
  auto length = parser.content_length();
  if (length && *length <= options.max_body_bytes && !share.grow_to(static_cast<std::size_t>(*length))) {
    busy = true;
    co_return;
  }
  // HTTP/1.0 has no interim replies: its clients ignore the expectation's answer or take
  // it for the final one.
  if (parser.get().version() >= 11 && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
    std::tie(ec, std::ignore) = co_await asio::async_write(session.stream, asio::buffer(cont), tuple_awaitable);
    if (ec) {
      ec = http::error::end_of_stream;  // nobody to answer
      co_return;
    }
  }
  if (!parser.chunked()) {
    std::tie(ec, std::ignore) = co_await http::async_read(session.stream, session.buffer, parser, tuple_awaitable);
    co_return;
  }
  // Chunks grow the body as they come: its share follows what it holds, checked after
  // every read, so a body stops at most one read past the budget.
  parser.eager(true);
  while (!parser.is_done()) {
    std::tie(ec, std::ignore) =
        co_await http::async_read_some(session.stream, session.buffer, parser, tuple_awaitable);
    if (ec) co_return;
    if (!share.grow_to(parser.get().body().capacity())) {
      busy = true;
      co_return;
    }
  }
}

// The parsed message as handlers see it; false when its target cannot be served, an
// HTTP/1.1 request names no Host, or a request names more than one.
bool take_request(http::request<http::string_body>& msg, Request& req, Reply& refusal) {
  req.version = msg.version();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  if (!parse_target(req.target, req)) {
    protocol_error(refusal, 400, "400 Bad Request");
    return false;
  }
  // Two Host fields could name two hosts, and the host checks would see one of them.
  std::size_t hosts = msg.count(http::field::host);
  if (hosts != 1 && (hosts > 1 || req.version >= 11)) {
    protocol_error(refusal, 400,
                   hosts > 1 ? "400 Bad Request: too many Host headers" : "400 Bad Request: missing required Host header");
    return false;
  }
  req.headers.reserve(static_cast<std::size_t>(std::distance(msg.begin(), msg.end())));
  for (const auto& f : msg) req.headers.add(std::string(f.name_string()), std::string(f.value()));
  req.body = std::move(msg.body());
  return true;
}

}  // namespace

// One connection: wait for a request, read it with its limits, dispatch it, write the
// reply; again while the connection is kept alive.
asio::awaitable<void> HttpServer::Impl::serve(tcp::socket socket, AddressKey client) {
  auto self = shared_from_this();
  Session session(std::move(socket));
  auto pos = sessions.insert(sessions.end(), &session);
  struct Leave {
    Impl& impl;
    std::list<Session*>::iterator pos;
    AddressKey client;
    ~Leave() {
      impl.sessions.erase(pos);
      impl.leave(client);
      if (impl.stopping && impl.sessions.empty()) impl.drained.cancel();
    }
  } leave{*this, pos, client};

  beast::flat_buffer& buffer = session.buffer;
  bool served = false;
  for (;;) {
    if (buffer.size() == 0) {
      // Idle: wait without limit for the first bytes of the next request, reading
      // them in the same step.
      session.idle = true;
      if (stopping) break;
      // Behind the other connections' work first, when that tends to find the request
      // (see ReadAhead).
      if (served && sessions.size() > 1 && read_ahead.worth_trying()) {
        co_await asio::post(session.stream.get_executor(), use_awaitable);
        if (stopping) break;
        auto got = receive_now(session.stream.socket(), buffer.prepare(4096));
        if (got == failed_receive) break;
        read_ahead.record(got > 0);
        buffer.commit(got);
      }
      if (buffer.size() == 0) {
        // Straight on the socket: no timer runs here, and the stream's own bookkeeping
        // would cost every request.
        auto [ec, n] = co_await session.stream.socket().async_read_some(buffer.prepare(4096), tuple_awaitable);
        if (ec || stopping) break;
        buffer.commit(n);
      }
    }
    session.idle = false;

    // Read. The bytes that woke us are parsed at once; a request that arrived whole
    // needs no timer and no further read. The body's share of the budget lives until
    // the exchange has ended.
    BodyShare share(body_memory, options.max_body_memory);
    Parser parser;
    parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    parser.body_limit(options.max_body_bytes);
    boost::system::error_code ec;
    bool in_body = false;  // an error while reading the body is answered in the request's version
    bool busy = false;
    put_header(buffer, parser, ec);
    if (!ec && !parser.is_done()) co_await read_rest(session, parser, options, share, ec, in_body, busy);
    if (ec || busy) {
      std::optional<Reply> refusal;
      if (busy) {
        refusal.emplace();
        set_security_headers(refusal->headers);
        writeError(*refusal, 503, "server busy");
      } else {
        refusal = read_error_reply(ec);
      }
      if (refusal) {
        // A reply to HEAD carries no body, the connection layer's own error replies included.
        const bool head = in_body && parser.get().method() == http::verb::head;
        const unsigned version = in_body ? parser.get().version() : 11;
        if (co_await write_reply(session, *refusal, version, false, head)) co_await linger_close(session);
      }
      break;
    }

    auto& msg = parser.get();
    const bool head = msg.method() == http::verb::head;
    const unsigned version = msg.version();
    bool keep_alive = msg.keep_alive();
    ExchangeImpl ex(session);
    if (Reply refusal; !take_request(msg, ex.request, refusal)) {
      co_await write_reply(session, refusal, version, false, head);
      break;
    }
    msg = {};  // the exchange has its own copy; a long stream need not keep both

    // Dispatch.
    if (ex.request.path == "*") {
      if (ex.request.method == "OPTIONS") {
        set_security_headers(ex.reply.headers);
        ex.reply.status = 200;
      } else {
        protocol_error(ex.reply, 400, "400 Bad Request");
        keep_alive = false;
      }
    } else {
      try {
        co_await handler(ex);
      } catch (const std::exception& e) {
        log_line(std::string("http: handler failed: ") + e.what());
        if (ex.streamed()) break;
        ex.reply = Reply{};
        set_security_headers(ex.reply.headers);
        writeError(ex.reply, 500, "internal server error");
      }
    }

    // Write.
    if (ex.streamed()) break;  // a streamed reply ends with its connection
    if (stopping) keep_alive = false;
    if (!co_await write_reply(session, ex.reply, version, keep_alive, head)) break;
    if (!keep_alive) break;
    served = true;
  }
  boost::system::error_code ignored;
  session.stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  session.stream.socket().close(ignored);
}

asio::awaitable<void> HttpServer::Impl::accept_loop(std::function<void(const Error&)> on_error) {
  auto self = shared_from_this();
  std::chrono::milliseconds backoff{0};
  asio::steady_timer pause(io);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (stopping) co_return;
    if (ec) {
      if (temporary_accept_error(ec)) {
        // Out of descriptors or memory: wait a little instead of spinning.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
        pause.expires_after(backoff);
        co_await pause.async_wait(tuple_awaitable);
        continue;
      }
      on_error(Error("accept tcp " + address + ": " + ec.message()));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    AddressKey client{};
    if (peer_ec || !admit(peer.address(), client)) {
      // Closed before anything is read: the connection costs nothing more.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    set_socket_options(socket);
    asio::co_spawn(io, serve(std::move(socket), client), asio::detached);
  }
}

bool HttpServer::Impl::admit(const asio::ip::address& client, AddressKey& key) {
  key = client.is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, client.to_v4()).to_bytes()
                       : client.to_v6().to_bytes();
  std::size_t& count = per_address[key];
  const std::size_t cap = options.max_connections_per_address;
  // The cap keeps room for the device's own display page and local tools, which come
  // from 127.0.0.1 or ::1: those are never refused.
  static const AddressKey own_v4 =
      asio::ip::make_address_v6(asio::ip::v4_mapped, asio::ip::address_v4::loopback()).to_bytes();
  static const AddressKey own_v6 = asio::ip::address_v6::loopback().to_bytes();
  if (cap == 0 || count < cap || key == own_v4 || key == own_v6) {
    ++count;
    return true;
  }
  // One line per address and minute, however many connections it tries.
  auto now = std::chrono::steady_clock::now();
  std::erase_if(cap_logged, [now](const auto& e) { return now - e.second >= std::chrono::minutes(1); });
  if (cap_logged.emplace(key, now).second) {
    auto v6 = asio::ip::address_v6(key);
    std::string shown = v6.is_v4_mapped() ? asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string() : v6.to_string();
    log_line("http: connection limit of " + std::to_string(cap) + " reached by " + shown +
             "; further connections closed at once");
  }
  return false;
}

void HttpServer::Impl::leave(const AddressKey& key) {
  auto it = per_address.find(key);
  if (it != per_address.end() && --it->second == 0) per_address.erase(it);
}

HttpServer::HttpServer(asio::io_context& io, Handler handler, HttpOptions options)
    : impl_(std::make_shared<Impl>(io, std::move(handler), options)) {
  // sendfile has no MSG_NOSIGNAL: a client gone in the middle of a file would end the
  // process with SIGPIPE instead of failing the write. Started programs get the default
  // back (platform/process).
  std::signal(SIGPIPE, SIG_IGN);
}

HttpServer::~HttpServer() = default;

namespace {

Error listen_error(const std::string& address, std::string detail) {
  return Error("listen tcp " + address + ": " + detail);
}

}  // namespace

Status HttpServer::listen(const std::string& address_in) {
  std::string address = address_in.empty() ? ":80" : address_in;
  impl_->address = address;
  std::string host, port;
  if (!address.empty() && address[0] == '[') {
    std::size_t close = address.find(']');
    if (close == std::string::npos) return fail(listen_error(address, "address " + address + ": missing ']' in address"));
    if (close + 1 >= address.size() || address[close + 1] != ':') {
      return fail(listen_error(address, "address " + address + ": missing port in address"));
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string::npos) return fail(listen_error(address, "address " + address + ": missing port in address"));
    host = address.substr(0, colon);
    if (host.find(':') != std::string::npos) {
      return fail(listen_error(address, "address " + address + ": too many colons in address"));
    }
    port = address.substr(colon + 1);
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.empty() ? "0" : port.c_str(), &hints, &found);
  if (rc != 0) {
    return fail(listen_error(address, "lookup " + (host.empty() ? port : host) + ": " + ascii_lower(::gai_strerror(rc))));
  }
  // With no host, prefer the IPv6 wildcard so one socket serves both families.
  tcp::endpoint endpoint;
  bool chosen = false;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (host.empty() && ai->ai_family != AF_INET6) continue;
    endpoint.resize(ai->ai_addrlen);
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    chosen = true;
    break;
  }
  if (!chosen && found) {
    endpoint.resize(found->ai_addrlen);
    std::memcpy(endpoint.data(), found->ai_addr, found->ai_addrlen);
  }
  ::freeaddrinfo(found);

  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  acc.open(endpoint.protocol(), ec);
  if (ec && host.empty() && endpoint.protocol() == tcp::v6()) {
    endpoint = tcp::endpoint(tcp::v4(), endpoint.port());
    ec.clear();
    acc.open(endpoint.protocol(), ec);
  }
  if (ec) return fail(listen_error(address, "socket: " + errno_text(ec.value())));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (endpoint.protocol() == tcp::v6() && host.empty()) acc.set_option(asio::ip::v6_only(false), ec);
  acc.bind(endpoint, ec);
  if (ec) {
    acc.close();
    return fail(listen_error(address, "bind: " + errno_text(ec.value())));
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return fail(listen_error(address, "listen: " + errno_text(ec.value())));
  }
  return {};
}

std::uint16_t HttpServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::start(std::function<void(const Error&)> on_error) {
  asio::co_spawn(impl_->io, impl_->accept_loop(std::move(on_error)), asio::detached);
}

asio::awaitable<Status> HttpServer::shutdown(std::chrono::steady_clock::duration deadline) {
  auto impl = impl_;
  impl->stopping = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  for (Session* s : impl->sessions) {
    if (s->idle) s->stream.socket().close(ignored);
  }
  if (!impl->sessions.empty()) {
    impl->drained.expires_after(deadline);
    co_await impl->drained.async_wait(tuple_awaitable);
  }
  if (!impl->sessions.empty()) co_return fail("context deadline exceeded");
  co_return Status{};
}

}  // namespace ruk::http
