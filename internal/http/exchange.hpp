#pragma once
// The HTTP exchange as handlers see it: a parsed request, a reply to fill in, and
// the few operations that need the connection (streaming, noticing a departed client).
// Kept free of the HTTP library's headers so handler code compiles quickly.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ruk::http {

namespace asio = boost::asio;

class Headers {
 public:
  struct Field {
    std::string name;
    std::string value;
  };

  // Case-insensitive lookup; nullptr when absent.
  const std::string* get(std::string_view name) const;
  // Replaces every earlier value of the field.
  void set(std::string_view name, std::string value);
  void add(std::string name, std::string value) { fields_.push_back({std::move(name), std::move(value)}); }
  void reserve(std::size_t n) { fields_.reserve(n); }
  void erase(std::string_view name);
  bool has(std::string_view name) const { return get(name) != nullptr; }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

struct Request {
  std::string method;     // as sent, letter case kept
  std::string target;     // the request target as sent
  std::string path;       // decoded path
  std::string raw_path;   // path as sent, still escaped
  std::string raw_query;  // after "?", without it
  bool has_query = false;
  unsigned version = 11;  // 10 or 11
  Headers headers;
  std::string body;
};

// Pieces of an open disk file, with text before each (a multipart reply's part
// headers): the connection sends them from the file, so a body of any size costs a
// descriptor, not its bytes in memory. Owns the descriptor.
struct FileParts {
  struct Part {
    std::string text;        // sent first
    std::int64_t offset = 0;  // then `length` bytes of the file from `offset`
    std::int64_t length = 0;
  };

  explicit FileParts(int fd) : fd(fd) {}
  ~FileParts();
  FileParts(const FileParts&) = delete;
  FileParts& operator=(const FileParts&) = delete;

  int fd;
  std::vector<Part> parts;
  std::string trailer;  // sent after the last part
};

// A reply's body: bytes it owns, bytes of the built-in files, which live as long as
// the process and are sent without a copy, or pieces of a disk file. Assigning one
// form replaces the others.
class Body {
 public:
  Body() = default;
  Body(std::string text) : data_(std::move(text)) {}
  Body(const char* text) : data_(std::string(text)) {}
  static Body borrowed(std::string_view bytes) {
    Body b;
    b.data_ = bytes;
    return b;
  }
  static Body file(std::shared_ptr<const FileParts> parts) {
    Body b;
    b.data_ = std::move(parts);
    return b;
  }

  // The bytes of a text body; empty for a file body (see file() and contents()).
  std::string_view view() const {
    if (const auto* owned = std::get_if<std::string>(&data_)) return *owned;
    if (const auto* borrowed = std::get_if<std::string_view>(&data_)) return *borrowed;
    return {};
  }
  // The file pieces of a file body, otherwise null.
  const FileParts* file() const {
    const auto* f = std::get_if<std::shared_ptr<const FileParts>>(&data_);
    return f ? f->get() : nullptr;
  }
  std::uint64_t size() const;
  bool empty() const { return size() == 0; }
  void clear() { data_ = std::string(); }
  // Every byte, a file body's read from its file: for tests and checks, never on the
  // request path.
  std::string contents() const;

 private:
  std::variant<std::string, std::string_view, std::shared_ptr<const FileParts>> data_;
};

struct Reply {
  int status = 200;
  Headers headers;
  Body body;
};

class Exchange {
 public:
  Request request;
  Reply reply;
  // Which route pattern's handler took the request (an index into the router's
  // patterns), -1 while none has; lets counters key on the bounded set of routes.
  int route = -1;

  virtual ~Exchange() = default;

  // Whether the reply can be pushed to the client part by part.
  virtual bool can_stream() const = 0;
  // Sends the status and headers of `reply` now, with no announced length. The request's
  // header fields and body and the reply's header fields are released once sent.
  virtual asio::awaitable<bool> start_stream() = 0;
  // Sends one part of a streamed body at once; false once writing has failed. A rest
  // kept by try_write_part goes out first.
  virtual asio::awaitable<bool> write_part(std::string_view data) = 0;
  // The client's IP address as text (an IPv4 client of a dual-stack listener in its
  // IPv4 form); empty when unknown.
  virtual std::string client_address() const { return {}; }
  // Sends one part of a streamed body without waiting, for a caller that knows no write
  // is under way: `sent` when the connection took all of it; `none` when it took
  // nothing (its buffer is full, or writing has failed); `partial` when it took some:
  // the rest is kept and must be sent by flush() (or write_part) before anything else.
  enum class WriteNow { sent, partial, none };
  virtual WriteNow try_write_part(std::string_view data) {
    (void)data;
    return WriteNow::none;
  }
  // Sends the rest kept by try_write_part, if any; false once writing has failed.
  virtual asio::awaitable<bool> flush() { co_return true; }
  // Calls on_gone once, on the event loop, if the client closes the connection or it
  // fails before the exchange ends. Costs one pending wait, no coroutine.
  virtual void watch_client_gone(std::function<void()> on_gone) { (void)on_gone; }
};

using Handler = std::function<asio::awaitable<void>(Exchange&)>;

}  // namespace ruk::http
