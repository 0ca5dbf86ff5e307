/*
 * Builds the reply side of an exchange: header fields, a body held in memory or described as file
 * parts, and helpers that fill in whole replies. The error helpers feed one another: requireMethod
 * calls writeMethodNotAllowed, which goes through writeError to writeJSON. They only fill in the
 * Reply object, so a later call overwrites the status, the body and headers of the same name.
 */
#include "internal/http/reply.hpp"

#include <unistd.h>

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/http/codec.hpp"

namespace ruk::http {

namespace {

// Case-insensitive comparison of ASCII header names.
bool same_name(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }


}  // namespace

// The pointer refers into fields_, so a later set or erase can leave it dangling.
const std::string* Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (same_name(f.name, name)) return &f.value;
  }
  return nullptr;
}

void Headers::set(std::string_view name, std::string value) {
  // Dropping every match first keeps one field per name whatever its case; the new one goes to the
  // end.
  erase(name);
  // A reply sets a few fields one by one: room for them at once, not regrown per field.
  if (fields_.capacity() == 0) fields_.reserve(4);
  fields_.push_back({std::string(name), std::move(value)});
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return same_name(f.name, name); });
}

FileParts::~FileParts() {
  // The object owns the descriptor, and a negative fd means there is none to close.
  if (fd >= 0) ::close(fd);
}

std::uint64_t Body::size() const {
  const FileParts* f = file();
  if (!f) return view().size();
  // With one part of 10 text bytes and 100 file bytes, plus a 5-byte trailer, the size is 115.
  std::uint64_t n = f->trailer.size();
  for (const auto& p : f->parts) n += p.text.size() + static_cast<std::uint64_t>(p.length);
  return n;
}

std::string Body::contents() const {
  const FileParts* f = file();
  if (!f) return std::string(view());
  std::string out;
  for (const auto& p : f->parts) {
    out += p.text;
    std::size_t at = out.size();
    out.resize(at + static_cast<std::size_t>(p.length));
    std::size_t have = 0;
    while (have < static_cast<std::size_t>(p.length)) {
      // pread may return less than asked: if 60 of 100 bytes arrive, the next call asks for 40 at
      // p.offset + 60.
      ssize_t n = ::pread(f->fd, out.data() + at + have, static_cast<std::size_t>(p.length) - have,
                          p.offset + static_cast<off_t>(have));
      if (n <= 0) break;  // the file shrank: what was there
      have += static_cast<std::size_t>(n);
    }
    // Cuts off the unfilled tail, so the result can be shorter than size() promised.
    out.resize(at + have);
  }
  out += f->trailer;
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

Handler withSecurityHeaders(Handler next) {
  // Not a coroutine itself: it hands back next's awaitable, so no frame is added.
  return [next = std::move(next)](Exchange& ex) {
    // Set before next runs, so a handler can still replace or erase them.
    set_security_headers(ex.reply.headers);
    return next(ex);
  };
}

void set_security_headers(Headers& headers) {
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("Referrer-Policy", "same-origin");
}

void writeJSON(Reply& reply, int status, std::string json) {
  reply.headers.set("Content-Type", "application/json");
  reply.status = status;
  json.push_back('\n');
  reply.body = std::move(json);
}

std::string json_object1(std::string_view key, std::string_view value) {
  std::string out;
  JsonWriter(out).begin_object().member(key, value).end_object();
  return out;
}

void writeError(Reply& reply, int status, std::string_view message) {
  writeJSON(reply, status, json_object1("error", message));
}

void writeMethodNotAllowed(Reply& reply, std::string_view allow) {
  reply.headers.set("Allow", std::string(allow));
  writeError(reply, 405, "method not allowed");
}

// On false the 405 reply is already filled in. The match is exact, so requiring GET refuses HEAD
// too.
bool requireMethod(Exchange& ex, std::string_view method) {
  if (ex.request.method == method) return true;
  writeMethodNotAllowed(ex.reply, method);
  return false;
}

void writeNotFound(Reply& reply) {
  reply.status = 404;
  reply.headers.set("Content-Type", "text/plain; charset=utf-8");
  reply.body = "404 page not found\n";
}

void writeRedirect(Exchange& ex, std::string_view url, int status) {
  Reply& r = ex.reply;
  // Read before Content-Type is set below, or the GET body would never be written.
  bool had_type = r.headers.has("Content-Type");
  r.headers.set("Location", std::string(url));
  const std::string& method = ex.request.method;
  if (!had_type && (method == "GET" || method == "HEAD")) {
    r.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  r.status = status;
  r.body.clear();
  if (!had_type && method == "GET") {
    r.body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(reasonPhrase(status)) + "</a>.\n\n";
  }
}

}  // namespace ruk::http
