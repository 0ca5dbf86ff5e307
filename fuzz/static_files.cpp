// Path cleaning and byte ranges of the file handler, over a directory on disk with a
// file beside it that must stay out of reach. Input: the request path, a line feed,
// then the Range header value (up to the next line feed).
//
// Properties (none of them may throw):
// - the cleaned form of a rooted path is rooted, has no "", "." or ".." element, is its
//   own cleaned form, and below a root it stays below that root; the router's cleaned
//   form is rooted and has no "." or ".." element either;
// - no reply carries the file outside the served directory;
// - a whole-file reply carries exactly the file; a 206 reply's ranges lie within the
//   file, and each part carries exactly those bytes of it; a 416 reply names the size.

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/fake_exchange.hpp"
#include "fuzz/temp_dir.hpp"
#include "internal/common/path.hpp"
#include "internal/http/router.hpp"
#include "internal/http/static_files.hpp"
#include "internal/webui/file_types.hpp"

namespace {

using namespace ruk;
using ruk::fuzz::require;
using ruk::fuzz::shown;
namespace fs = std::filesystem;

constexpr std::string_view kSecret = "SECRET-OUTSIDE-THE-ROOT";

struct Site {
  std::string root;  // the served directory
  http::Handler handler;
};

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>('!' + (i * 7 + i / 94) % 94));
  return s;
}

const Site& site() {
  static const Site* s = [] {
    (void)webui::registerMimeTypes();
    std::string dir = ruk::fuzz::temp_dir("static");
    write(fs::path(dir) / "secret.txt", kSecret);
    write(fs::path(dir) / "site-secret.txt", kSecret);  // shares the root's name as a prefix
    std::string root = dir + "/site";
    write(fs::path(root) / "a.txt", pattern(300));
    write(fs::path(root) / "empty.txt", "");
    write(fs::path(root) / "one.bin", "x");
    write(fs::path(root) / "sub" / "b.js", pattern(1000));
    write(fs::path(root) / "sub2" / "index.html", "<p>" + pattern(50) + "</p>");
    return new Site{root, http::diskFileServer(root)};
  }();
  return *s;
}

bool has_bad_element(std::string_view p, bool allow_empty_last) {
  for (std::size_t i = 0; i <= p.size();) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    if (e == "." || e == ".." || (e.empty() && !(allow_empty_last && j == p.size()))) return true;
    i = j + 1;
  }
  return false;
}

// "/" + p, built so that GCC 12 sees no overlapping copy where there is none.
std::string rooted(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 1);
  out.push_back('/');
  out.append(p);
  return out;
}

void check_paths(std::string_view p, const std::string& s) {
  std::string c = clean_path(rooted(p));
  require(c.starts_with("/"), "the cleaned form of a rooted path is not rooted", s);
  require(c == "/" || !has_bad_element(std::string_view(c).substr(1), false),
          "the cleaned form has an empty, \".\" or \"..\" element", s + " gave " + shown(c));
  require(clean_path(c) == c, "cleaning is not idempotent", s);
  const std::string& root = site().root;
  std::string below = clean_path(root + c);
  require(below == root || below.starts_with(root + "/"), "a cleaned path leaves its root", s + " gave " + shown(below));

  std::string r = http::cleanPath(p);
  require(r.starts_with("/"), "the router's cleaned form is not rooted", s);
  require(r == "/" || !has_bad_element(std::string_view(r).substr(1), true),
          "the router's cleaned form has an empty, \".\" or \"..\" element", s + " gave " + shown(r));
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// "bytes a-b/n" into a, b, n; false when it has another shape.
bool parse_content_range(std::string_view v, std::uint64_t& a, std::uint64_t& b, std::uint64_t& n) {
  unsigned long long x, y, z;
  std::string text(v);
  int used = 0;
  if (std::sscanf(text.c_str(), "bytes %llu-%llu/%llu%n", &x, &y, &z, &used) != 3 ||
      static_cast<std::size_t>(used) != text.size()) {
    return false;
  }
  a = x, b = y, n = z;
  return true;
}

void check_range(std::string_view v, const std::string& content, std::string_view body, const std::string& s) {
  std::uint64_t a = 0, b = 0, n = 0;
  require(parse_content_range(v, a, b, n), "a malformed Content-Range", s + " gave " + shown(v));
  require(n == content.size() && a <= b && b < n, "a range outside the file", s + " gave " + shown(v));
  require(body == std::string_view(content).substr(a, b - a + 1), "a range carries other bytes than the file's", s);
}

void check_reply(std::string_view path, std::string_view range, const std::string& s) {
  const Site& st = site();
  ruk::fuzz::FakeExchange ex;
  ruk::fuzz::set_request(ex.request, "GET", std::string(path));
  if (!range.empty()) ex.request.headers.add("Range", std::string(range));
  boost::asio::io_context io;
  ruk::fuzz::spawn(io, st.handler, ex);
  io.run();
  const http::Reply& rep = ex.reply;
  const std::string body_bytes = rep.body.contents();
  std::string_view body = body_bytes;
  require(body.find(kSecret) == std::string_view::npos, "a reply carries the file outside the root", s);

  // The file the request names, as the handler should find it.
  std::string name = clean_path(rooted(path));
  fs::path file = fs::path(st.root + name);
  std::error_code ec;
  if (fs::is_directory(file, ec) && fs::is_regular_file(file / "index.html", ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return;
  std::string content = read(file);
  const std::string* cr = rep.headers.get("Content-Range");
  if (rep.status == 200) {
    require(body == content, "a whole-file reply differs from the file", s);
  } else if (rep.status == 206) {
    const std::string* type = rep.headers.get("Content-Type");
    if (type && type->starts_with("multipart/byteranges; boundary=")) {
      require(!cr, "a multipart reply with a Content-Range of its own", s);
      std::string boundary = "--" + type->substr(type->find('=') + 1);
      std::size_t parts = 0;
      for (std::size_t at = body.find(boundary); at != std::string_view::npos;) {
        std::size_t head_end = body.find("\r\n\r\n", at);
        if (body.substr(at + boundary.size(), 2) == "--") break;  // the closing delimiter
        require(head_end != std::string_view::npos, "a multipart part without its header end", s);
        std::string_view head = body.substr(at, head_end - at);
        std::size_t crpos = head.find("Content-Range: ");
        require(crpos != std::string_view::npos, "a multipart part without Content-Range", s);
        std::string_view value = head.substr(crpos + 15);
        value = value.substr(0, value.find("\r\n"));
        std::size_t next = body.find("\r\n" + boundary, head_end + 4);
        require(next != std::string_view::npos, "a multipart part without its end", s);
        check_range(value, content, body.substr(head_end + 4, next - head_end - 4), s);
        ++parts;
        at = next + 2;
      }
      require(parts >= 2, "a multipart reply with fewer than two parts", s);
    } else {
      require(cr != nullptr, "a 206 reply without Content-Range", s);
      check_range(*cr, content, body, s);
    }
  } else if (rep.status == 416 && cr) {
    require(*cr == "bytes */" + std::to_string(content.size()), "a 416 reply names another size", s + " gave " + shown(*cr));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t nl = text.find('\n');
  std::string_view path = text.substr(0, nl);
  std::string_view range = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  range = range.substr(0, range.find('\n'));
  const std::string s = shown(path) + " Range: " + shown(range);
  ruk::fuzz::no_throw("file handler", [&] {
    check_paths(path, s);
    check_reply(path, range, s);
  });
  return 0;
}
