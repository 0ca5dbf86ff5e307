#include "internal/http/static_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "internal/common/path.hpp"
#include "internal/http/codec.hpp"
#include "internal/http/dates.hpp"
#include "internal/http/ranges.hpp"
#include "internal/http/reply.hpp"
#include "internal/webui/assets.hpp"
#include "internal/webui/file_types.hpp"

namespace ruk::http {

namespace {

// ---- Sources: the built-in tree and a directory on disk ----

struct Node {
  bool is_dir = false;
  std::optional<std::int64_t> mtime;  // whole seconds since the epoch; none when unknown
  std::int64_t size = 0;
  std::string_view static_data;        // bytes of the built-in tree
  std::shared_ptr<FileParts> file;     // an open disk file, sent from the disk
};

struct Entry {
  std::string name;
  bool is_dir;
};

enum class Failure { not_found, forbidden, internal };

class Source {
 public:
  virtual ~Source() = default;
  // name is a cleaned, rooted path: "/", "/modules/kiosk/cnt/js/kiosk.js".
  virtual std::expected<Node, Failure> open(const std::string& name) const = 0;
  virtual std::expected<std::vector<Entry>, Failure> list(const std::string& name) const = 0;
};

class BuiltinSource final : public Source {
 public:
  std::expected<Node, Failure> open(const std::string& name) const override {
    std::string_view rel = std::string_view(name).substr(1);
    Node node;
    if (const webui::Asset* a = webui::findAsset(rel)) {
      node.static_data = a->data;
      node.size = static_cast<std::int64_t>(a->data.size());
      return node;
    }
    if (!webui::isAssetDir(rel)) return std::unexpected(Failure::not_found);
    node.is_dir = true;
    return node;
  }

  std::expected<std::vector<Entry>, Failure> list(const std::string& name) const override {
    std::vector<Entry> out;
    for (const auto& e : webui::assetDirEntries(std::string_view(name).substr(1))) {
      out.push_back({std::string(e.name), e.is_dir});
    }
    return out;
  }
};

class DiskSource final : public Source {
 public:
  explicit DiskSource(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  std::expected<Node, Failure> open(const std::string& name) const override {
    // The system would cut the name at a NUL byte and open some other file.
    if (name.find('\0') != std::string::npos) return std::unexpected(Failure::internal);
    std::string path = full(name);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::unexpected(failure(errno));
    // The descriptor is the body's from here: its bytes are sent from the disk, never
    // read here, so a request costs the same for any size of file.
    auto file = std::make_shared<FileParts>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(failure(errno));
    Node node;
    // The epoch itself stands for "no time", as an unset time does.
    if (st.st_mtim.tv_sec != 0 || st.st_mtim.tv_nsec != 0) node.mtime = st.st_mtim.tv_sec;
    if (S_ISDIR(st.st_mode)) {
      node.is_dir = true;
      return node;
    }
    // Only a regular file has a size to announce and bytes to send from the disk.
    if (!S_ISREG(st.st_mode)) return std::unexpected(Failure::internal);
    node.size = st.st_size;
    node.file = std::move(file);
    return node;
  }

  std::expected<std::vector<Entry>, Failure> list(const std::string& name) const override {
    std::string path = full(name);
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return std::unexpected(Failure::internal);
    std::vector<Entry> out;
    // readdir ends both at the end and on an error; only errno tells them apart.
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      std::string_view n = d->d_name;
      if (n == "." || n == "..") continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        // A symbolic link is listed as itself, not as what it points to.
        struct stat st {};
        is_dir = ::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      out.push_back({std::string(n), is_dir});
      errno = 0;
    }
    int err = errno;
    ::closedir(dir);
    if (err != 0) return std::unexpected(Failure::internal);
    return out;
  }

 private:
  std::string full(const std::string& name) const { return clean_path(root_ + name); }

  static Failure failure(int err) {
    switch (err) {
      case ENOENT: case ENOTDIR: return Failure::not_found;
      case EACCES: case EPERM: return Failure::forbidden;
      default: return Failure::internal;
    }
  }

  std::string root_;
};

// ---- Replies ----

// A plain-text error; the file's own headers do not describe it.
void writePlainError(Reply& r, int status, std::string_view text) {
  r.headers.erase("Last-Modified");
  r.headers.set("Content-Type", "text/plain; charset=utf-8");
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.status = status;
  r.body.clear();
  r.body = std::string(text) + "\n";
}

void writeFailure(Reply& r, Failure f) {
  switch (f) {
    case Failure::not_found: writeNotFound(r); break;
    case Failure::forbidden: writePlainError(r, 403, "403 Forbidden"); break;
    case Failure::internal: writePlainError(r, 500, "500 Internal Server Error"); break;
  }
}

// A redirect relative to the request's own path, so that it stays right when a route
// has cut a prefix off the path. The query goes along.
void localRedirect(Exchange& ex, std::string target) {
  if (!ex.request.raw_query.empty()) target += "?" + ex.request.raw_query;
  // A header value cannot carry a line break.
  std::ranges::replace(target, '\r', ' ');
  std::ranges::replace(target, '\n', ' ');
  ex.reply.headers.set("Location", std::move(target));
  ex.reply.status = 301;
  ex.reply.body.clear();
}

void writeNotModified(Reply& r) {
  r.headers.erase("Content-Type");
  r.headers.erase("Content-Length");
  r.headers.erase("Content-Encoding");
  if (r.headers.has("Etag")) r.headers.erase("Last-Modified");
  r.status = 304;
  r.body.clear();
}

// ---- Conditional requests ----

enum class Cond { none, yes, no };

std::string_view header(const Request& req, std::string_view name) {
  const std::string* v = req.headers.get(name);
  return v ? std::string_view(*v) : std::string_view();
}

bool isGetOrHead(const Request& req) { return req.method == "GET" || req.method == "HEAD"; }

// The entity tag ("x" or W/"x") at the start of s and the text after it; an empty tag
// when there is none.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimOWS(s);
  std::size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (std::size_t i = start + 1; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return {};
  }
  return {};
}

bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a[0] == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.starts_with("W/")) a.remove_prefix(2);
  if (b.starts_with("W/")) b.remove_prefix(2);
  return a == b;
}

// Walks a list of entity tags: true as soon as `*` or a tag that `match` accepts comes,
// false at its end or at a malformed element.
template <class Match>
bool anyETag(std::string_view list, Match match) {
  for (;;) {
    list = trimOWS(list);
    if (list.empty()) return false;
    if (list[0] == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list[0] == '*') return true;
    auto [tag, rest] = scanETag(list);
    if (tag.empty()) return false;
    if (match(tag)) return true;
    list = rest;
  }
}

Cond checkIfMatch(const Exchange& ex, std::string_view etag) {
  std::string_view im = header(ex.request, "If-Match");
  if (im.empty()) return Cond::none;
  return anyETag(im, [&](std::string_view t) { return etagStrongMatch(t, etag); }) ? Cond::yes : Cond::no;
}

Cond checkIfNoneMatch(const Exchange& ex, std::string_view etag) {
  std::string_view inm = header(ex.request, "If-None-Match");
  if (inm.empty()) return Cond::none;
  return anyETag(inm, [&](std::string_view t) { return etagWeakMatch(t, etag); }) ? Cond::no : Cond::yes;
}

// Dates compare at whole seconds, the precision of Last-Modified.
Cond checkIfUnmodifiedSince(const Exchange& ex, std::optional<std::int64_t> mtime) {
  std::string_view ius = header(ex.request, "If-Unmodified-Since");
  if (ius.empty() || !mtime) return Cond::none;
  auto t = parseHttpDate(ius);
  if (!t) return Cond::none;
  return *mtime <= *t ? Cond::yes : Cond::no;
}

Cond checkIfModifiedSince(const Exchange& ex, std::optional<std::int64_t> mtime) {
  if (!isGetOrHead(ex.request)) return Cond::none;
  std::string_view ims = header(ex.request, "If-Modified-Since");
  if (ims.empty() || !mtime) return Cond::none;
  auto t = parseHttpDate(ims);
  if (!t) return Cond::none;
  return *mtime <= *t ? Cond::no : Cond::yes;
}

Cond checkIfRange(const Exchange& ex, std::string_view etag, std::optional<std::int64_t> mtime) {
  if (!isGetOrHead(ex.request)) return Cond::none;
  std::string_view ir = header(ex.request, "If-Range");
  if (ir.empty()) return Cond::none;
  if (auto [tag, rest] = scanETag(ir); !tag.empty()) return etagStrongMatch(tag, etag) ? Cond::yes : Cond::no;
  if (!mtime) return Cond::no;
  auto t = parseHttpDate(ir);
  return t && *t == *mtime ? Cond::yes : Cond::no;
}

// Answers 412 or 304 itself (returning true), or gives the Range header to honour.
bool checkPreconditions(Exchange& ex, std::optional<std::int64_t> mtime, std::string_view& range) {
  const std::string* etag_field = ex.reply.headers.get("Etag");
  std::string_view etag = etag_field ? std::string_view(*etag_field) : std::string_view();
  Cond c = checkIfMatch(ex, etag);
  if (c == Cond::none) c = checkIfUnmodifiedSince(ex, mtime);
  if (c == Cond::no) {
    ex.reply.status = 412;
    ex.reply.body.clear();
    return true;
  }
  switch (checkIfNoneMatch(ex, etag)) {
    case Cond::no:
      if (isGetOrHead(ex.request)) {
        writeNotModified(ex.reply);
      } else {
        ex.reply.status = 412;
        ex.reply.body.clear();
      }
      return true;
    case Cond::none:
      if (checkIfModifiedSince(ex, mtime) == Cond::no) {
        writeNotModified(ex.reply);
        return true;
      }
      break;
    case Cond::yes:
      break;
  }
  range = header(ex.request, "Range");
  if (!range.empty() && checkIfRange(ex, etag, mtime) == Cond::no) range = {};
  return false;
}

// ---- Multipart byte ranges ----

std::string randomBoundary() {
  static constexpr char hex[] = "0123456789abcdef";
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) {
    auto b = static_cast<unsigned>(rd()) & 0xFF;
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

// ---- Serving ----

void setLastModified(Reply& r, std::optional<std::int64_t> mtime) {
  if (mtime) r.headers.set("Last-Modified", formatHttpDate(*mtime));
}

std::string_view extension(std::string_view name) {
  for (std::size_t i = name.size(); i > 0 && name[i - 1] != '/'; --i) {
    if (name[i - 1] == '.') return name.substr(i - 1);
  }
  return {};
}

// The start of the content, for judging its type: from the disk only when neither the
// route nor the name tells the type, and then 512 bytes at most.
std::string sniffType(const Node& node) {
  if (!node.file) return std::string(webui::detectContentType(node.static_data));
  char head[512];
  ssize_t n = ::pread(node.file->fd, head, sizeof head, 0);
  return std::string(webui::detectContentType(std::string_view(head, n > 0 ? static_cast<std::size_t>(n) : 0)));
}

// The bytes of r in a built-in file, which outlive every reply.
Body part(const Node& node, const ByteRange& r) {
  std::string_view bytes = node.static_data.substr(static_cast<std::size_t>(r.start), static_cast<std::size_t>(r.length));
  return Body::borrowed(bytes);
}

// Status, headers and body of a reply to a request the preconditions let through:
// everything but the body comes from the file's size and time alone.
void serveContent(Exchange& ex, std::string_view name, Node& node) {
  Reply& rep = ex.reply;
  setLastModified(rep, node.mtime);
  std::string_view range_header;
  if (checkPreconditions(ex, node.mtime, range_header)) return;

  const std::int64_t size = node.size;
  RangeOutcome ranges = parseRange(range_header, size);
  switch (ranges.kind) {
    case RangeKind::invalid:
      writePlainError(rep, 416, "invalid range");
      return;
    case RangeKind::unsatisfiable:
      // Some clients send a range with every request; an empty file is simply empty.
      if (size == 0) {
        ranges.kind = RangeKind::whole;
        break;
      }
      rep.headers.set("Content-Range", "bytes */" + std::to_string(size));
      writePlainError(rep, 416, "invalid range: failed to overlap");
      return;
    case RangeKind::whole: case RangeKind::single: case RangeKind::multiple:
      break;
  }

  std::string ctype;
  if (const std::string* set = rep.headers.get("Content-Type")) {
    ctype = *set;  // the route's choice
  } else {
    ctype = webui::contentTypeByExtension(extension(name));
    if (ctype.empty()) ctype = sniffType(node);
    rep.headers.set("Content-Type", ctype);
  }

  rep.status = ranges.kind == RangeKind::whole ? 200 : 206;
  if (ranges.kind == RangeKind::whole) ranges.ranges = {ByteRange{0, size}};
  if (ranges.kind == RangeKind::single) rep.headers.set("Content-Range", ranges.ranges.front().contentRange(size));
  std::string boundary;
  if (ranges.kind == RangeKind::multiple) {
    boundary = randomBoundary();
    rep.headers.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  rep.headers.set("Accept-Ranges", "bytes");
  if (size == 0) {
    rep.body.clear();
    return;
  }

  // Each part's header and the closing boundary of a multipart reply.
  std::vector<std::string> texts(ranges.ranges.size());
  std::string trailer;
  if (ranges.kind == RangeKind::multiple) {
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
      std::string& t = texts[i];
      t.append(i == 0 ? "--" : "\r\n--").append(boundary).append("\r\nContent-Range: ");
      t.append(ranges.ranges[i].contentRange(size)).append("\r\nContent-Type: ").append(ctype).append("\r\n\r\n");
    }
    trailer.append("\r\n--").append(boundary).append("--\r\n");
  }

  if (node.file) {
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
      node.file->parts.push_back({std::move(texts[i]), ranges.ranges[i].start, ranges.ranges[i].length});
    }
    node.file->trailer = std::move(trailer);
    rep.body = Body::file(std::move(node.file));
  } else if (ranges.kind != RangeKind::multiple) {
    rep.body = part(node, ranges.ranges.front());
  } else {
    std::string body;
    for (std::size_t i = 0; i < ranges.ranges.size(); ++i) body.append(texts[i]).append(part(node, ranges.ranges[i]).view());
    body.append(trailer);
    rep.body = std::move(body);
  }
}


// A relative link to an entry of the listed directory.
std::string entryHref(const std::string& name) {
  std::string href = name == "*" ? name : escape_path(name);
  // A colon in the first segment would read as a scheme.
  if (std::string_view(href).substr(0, href.find('/')).find(':') != std::string_view::npos) href.insert(0, "./");
  return href;
}

void dirList(const Source& src, Exchange& ex, const std::string& name, const Node& dir) {
  Reply& rep = ex.reply;
  if (checkIfModifiedSince(ex, dir.mtime) == Cond::no) {
    writeNotModified(rep);
    return;
  }
  setLastModified(rep, dir.mtime);
  auto entries = src.list(name);
  if (!entries) {
    writePlainError(rep, 500, "Error reading directory");
    return;
  }
  std::ranges::sort(*entries, {}, &Entry::name);
  std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const Entry& e : *entries) {
    std::string shown = e.is_dir ? e.name + "/" : e.name;
    body += "<a href=\"" + entryHref(shown) + "\">" + htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  rep.headers.set("Content-Type", "text/html; charset=utf-8");
  rep.status = 200;
  rep.body.clear();
  rep.body = std::move(body);
}

// The last element of a slash-separated path, trailing slashes ignored.
std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (std::size_t slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return p.empty() ? "/" : std::string(p);
}

void serve(const Source& src, Exchange& ex) {
  std::string upath;
  if (ex.request.path.empty() || ex.request.path[0] != '/') upath.push_back('/');
  upath.append(ex.request.path);

  // Relative, so that it stays right below a route that cuts a prefix off the path.
  if (upath.ends_with("/index.html")) {
    localRedirect(ex, "./");
    return;
  }

  std::string name = clean_path(upath);
  auto node = src.open(name);
  if (!node) {
    writeFailure(ex.reply, node.error());
    return;
  }
  // One address per resource: directories end in a slash, files do not.
  if (node->is_dir && upath.back() != '/') {
    localRedirect(ex, baseName(upath) + "/");
    return;
  }
  if (!node->is_dir && upath.back() == '/') {
    std::string base = baseName(upath);
    if (base == "/" || base == ".") base.clear();
    localRedirect(ex, "../" + base);
    return;
  }

  if (node->is_dir) {
    std::string index = (name == "/" ? "" : name) + "/index.html";
    if (auto page = src.open(index)) {
      node = std::move(page);
      name = std::move(index);
    }
  }
  if (node->is_dir) {
    dirList(src, ex, name, *node);
    return;
  }
  serveContent(ex, name, *node);
}

asio::awaitable<void> serveAsync(std::shared_ptr<const Source> src, Exchange& ex) {
  serve(*src, ex);
  co_return;
}

Handler makeHandler(std::shared_ptr<const Source> src) {
  return [src = std::move(src)](Exchange& ex) { return serveAsync(src, ex); };
}

}  // namespace

Handler builtinFileServer() { return makeHandler(std::make_shared<BuiltinSource>()); }

Handler diskFileServer(std::string root) { return makeHandler(std::make_shared<DiskSource>(std::move(root))); }

}  // namespace ruk::http
