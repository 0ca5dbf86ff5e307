/*
 * Runs the static file handlers in memory, without a socket, and checks the status, headers and
 * body of their replies. run() turns a Call into a fake exchange, drives the handler's coroutine
 * on its own io_context to the end and hands back the reply as a Got. The fixture writes one
 * temporary folder tree before its first test and removes it after the last; the tests share its
 * two handlers, one for that folder and one for the files built into the program. A test that
 * changes the tree must therefore undo the change, as the one with the locked file does.
 */
#include "internal/http/static_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "internal/webui/assets.hpp"
#include "internal/webui/file_types.hpp"

namespace ruk::http {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// Refuses streaming, so a handler that asks for it gets false and the tests see just what was left
// in reply.
class FakeExchange final : public Exchange {
 public:
  bool can_stream() const override { return false; }
  asio::awaitable<bool> start_stream() override { co_return false; }
  asio::awaitable<bool> write_part(std::string_view) override { co_return false; }
};

// The fields are in the order of how often a test sets them: {"/sub/"} is a plain GET, while a
// route_type needs the four before it spelled out.
struct Call {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers = {};
  std::string method = "GET";
  std::string query = "";
  std::string route_type = "";  // a Content-Type the route sets before the handler runs
};

struct Got {
  int status = 0;
  Reply reply;
  std::string body;

  // A missing header reads as "<absent>", which keeps it apart from an empty one and lets a table
  // state absence as an expected value.
  std::string header(std::string_view name) const {
    const std::string* v = reply.headers.get(name);
    return v ? *v : "<absent>";
  }
};

// The exchange lives on this stack frame and the handler works on it by reference, so the
// coroutine must have ended before the return.
Got run(const Handler& handler, const Call& call) {
  FakeExchange ex;
  ex.request.method = call.method;
  ex.request.path = call.path;
  ex.request.raw_query = call.query;
  // An empty query counts as none, so a path with a bare "?" cannot be expressed through a Call.
  ex.request.has_query = !call.query.empty();
  for (const auto& [k, v] : call.headers) ex.request.headers.add(k, v);
  if (!call.route_type.empty()) ex.reply.headers.set("Content-Type", call.route_type);
  asio::io_context io;
  // An exception from the handler is thrown again here, leaves io.run() and reaches the test;
  // swallowed, it would look like a reply with odd values.
  asio::co_spawn(io, handler(ex), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return {ex.reply.status, ex.reply, ex.reply.body.contents()};
}

// Seconds since 1970 for the very moment kMtimeText names; change both together.
constexpr std::int64_t kMtime = 1700000000;
constexpr const char* kMtimeText = "Tue, 14 Nov 2023 22:13:20 GMT";
// The s suffix keeps the zero bytes: built from a plain literal, the string would end at the first
// of them.
const std::string kPng = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

// A folder served from disk ("site") beside a file that must stay out of reach.
class StaticFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(webui::registerMimeTypes().empty());
    std::string tmpl = (fs::path(::testing::TempDir()) / "static_files_XXXXXX").string();
    // mkdtemp writes the final name over the six X in place, hence the mutable buffer, which then
    // serves as the path.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    write(top_ / "secret.txt", "top secret");
    fs::path site = top_ / "site";
    // Contents with zero bytes need the s suffix. The literal of blob is split because "\x01cd"
    // would be read as one hex escape, swallowing the letters c and d.
    for (auto [name, data] : std::initializer_list<std::pair<const char*, std::string>>{
             {"app.js", "let x = 1;\n"},
             {"UPPER.JS", "let y = 2;\n"},
             {"style.css", "body {}\n"},
             {"notes.md", "# notes\n"},
             {"font.woff", "wOFF...."},
             {"font.woff2", "wOF2...."},
             {"page.html", "<p>page</p>\n"},
             {"data.txt", "0123456789"},
             {"empty.txt", ""},
             {"image", kPng},
             {"readme", "just words, caf\xc3\xa9\n"},
             {"blob", "ab\x01" "cd"},
             {"doc", "\n  <!DOCTYPE html><title>t</title>"},
             {"sound", "RIFF\x24\0\0\0WAVEfmt "s},
             {"withindex/index.html", "<p>index</p>\n"},
             {"sub/z.txt", "z"},
             {"sub/a<b>.txt", "a"},
             {"sub/c:d.txt", "c"},
             {"sub/q?.txt", "q"},
             {"sub/b dir/x", "x"},
             {"sub/inner/y", "y"},
         }) {
      // Folders such as "sub/b dir" come into being through the files in them, as write() makes
      // the parents.
      write(site / name, data);
    }
    // Access and modification time, both on a whole second, since HTTP dates carry no fraction.
    // They are set after the file is written, because writing would move the modification time
    // again.
    timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (site / "data.txt").c_str(), times, 0), 0);
    disk_ = diskFileServer(site.string());
    builtin_ = builtinFileServer();
  }

  static void TearDownTestSuite() { fs::remove_all(top_); }

  // Binary mode keeps the bytes as given. The stream is a temporary, so it is flushed and closed
  // at the end of its statement, before a handler can read the file.
  static void write(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
  }

  // Static because googletest makes a new fixture object for each test, while the folder and the
  // handlers are made once for the suite.
  static inline fs::path top_;
  static inline Handler disk_;
  static inline Handler builtin_;
};

TEST_F(StaticFiles, ContentTypeFromExtensionOrContent) {
  struct Case {
    std::string path, type;
  };
  // Upper case in the name makes no difference: UPPER.JS gets the type of app.js.
  for (const Case& c : std::vector<Case>{
           {"/app.js", "text/javascript; charset=utf-8"},
           {"/UPPER.JS", "text/javascript; charset=utf-8"},
           {"/style.css", "text/css; charset=utf-8"},
           {"/notes.md", "text/markdown; charset=utf-8"},
           {"/font.woff", "application/font-woff"},
           {"/font.woff2", "application/font-woff2"},
           {"/page.html", "text/html; charset=utf-8"},
           // No extension: judged from the bytes.
           {"/image", "image/png"},
           {"/readme", "text/plain; charset=utf-8"},
           {"/blob", "application/octet-stream"},
           {"/doc", "text/html; charset=utf-8"},
           {"/sound", "audio/wave"},
       }) {
    SCOPED_TRACE(c.path);
    Got g = run(disk_, {c.path});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Content-Type"), c.type);
    EXPECT_EQ(g.header("Accept-Ranges"), "bytes");
    // The leading slash is cut off first: joining a path that starts with "/" would replace the
    // folder on the left instead of extending it.
    std::ifstream in(top_ / "site" / c.path.substr(1), std::ios::binary);
    EXPECT_EQ(g.body, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  // The route's own type wins over the extension.
  EXPECT_EQ(run(disk_, {"/app.js", {}, "GET", "", "image/x-icon"}).header("Content-Type"), "image/x-icon");
}

TEST_F(StaticFiles, RedirectsToOneAddressPerResource) {
  struct Case {
    std::string path, query, location;
  };
  // Locations are relative to the requested address: "../data.txt" seen from "/data.txt/" is
  // "/data.txt", and "sub/" seen from "/sub" is "/sub/". The query follows unchanged. The site has
  // no index.html at its top, so that redirect depends on the name alone and not on a file being
  // there.
  for (const Case& c : std::vector<Case>{
           {"/sub", "", "sub/"},
           {"/sub/inner", "a=1&b", "inner/?a=1&b"},
           {"/withindex/index.html", "", "./"},
           {"/index.html", "x=%20", "./?x=%20"},
           {"/data.txt/", "", "../data.txt"},
       }) {
    SCOPED_TRACE(c.path);
    Got g = run(disk_, {c.path, {}, "GET", c.query});
    EXPECT_EQ(g.status, 301);
    EXPECT_EQ(g.header("Location"), c.location);
    EXPECT_EQ(g.body, "");
  }
}

TEST_F(StaticFiles, DirectoryAnswersWithIndexOrListing) {
  Got index = run(disk_, {"/withindex/"});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.body, "<p>index</p>\n");

  // Sorted by name; names HTML-escaped; links path-escaped, a colon kept out of the
  // scheme position; directories with a slash.
  Got list = run(disk_, {"/sub/", {}, "GET", "", "image/x-icon"});
  EXPECT_EQ(list.status, 200);
  // Here the listing's own type replaces the image/x-icon set by the route, the reverse of what
  // holds for a file.
  EXPECT_EQ(list.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(list.body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"a%3Cb%3E.txt\">a&lt;b&gt;.txt</a>\n"
            "<a href=\"b%20dir/\">b dir/</a>\n"
            "<a href=\"./c:d.txt\">c:d.txt</a>\n"
            "<a href=\"inner/\">inner/</a>\n"
            "<a href=\"q%3F.txt\">q?.txt</a>\n"
            "<a href=\"z.txt\">z.txt</a>\n"
            "</pre>\n");
}

TEST_F(StaticFiles, PathsNeverLeaveTheRoot) {
  // Escaped forms such as "%2e%2e%2f" reach the handler already decoded.
  for (std::string path : {"/../secret.txt", "/a/../../secret.txt", "../secret.txt", "/sub/../../secret.txt",
                           "/sub/../../../../../../secret.txt"}) {
    SCOPED_TRACE(path);
    Got g = run(disk_, {path});
    // The leading ".." steps are dropped at the root, so "/../secret.txt" asks for secret.txt
    // inside the site, where there is none. Had the path escaped, the reply would be 200 with the
    // file's text.
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.body, "404 page not found\n");
  }
  // A NUL byte would cut the name short at the system's door.
  Got nul = run(disk_, {"/data.txt\0.png"s});
  EXPECT_EQ(nul.status, 500);
  // With the name cut at the zero byte, data.txt would be opened and its ten digits would show in
  // the body.
  EXPECT_EQ(nul.body.find("0123456789"), std::string::npos);

  EXPECT_EQ(run(disk_, {"/missing.js"}).status, 404);
  // A path that goes on below a regular file counts as missing, like a name that does not exist.
  EXPECT_EQ(run(disk_, {"/data.txt/more"}).status, 404);
}

TEST_F(StaticFiles, FileWithoutPermissionIsForbidden) {
  // Permission bits do not stop root, so the 403 could not come about.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  fs::path locked = top_ / "site" / "locked.txt";
  write(locked, "locked");
  fs::permissions(locked, fs::perms::none);
  Got g = run(disk_, {"/locked.txt"});
  // Removing needs rights on the folder, not on the file, so the mode need not be restored. It
  // comes before the checks, which leaves the shared tree as it was whatever they find.
  fs::remove(locked);
  EXPECT_EQ(g.status, 403);
  EXPECT_EQ(g.body, "403 Forbidden\n");
}

TEST_F(StaticFiles, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    std::string content_range, body;
  };
  // The file has 10 bytes. "bytes=-3" starts at 10 - 3 = 7, and the end of "bytes=8-20" is clipped
  // to the last byte, 9. Two times 0-9 would send 20 bytes for a file of 10, so the whole file
  // goes out with 200. A well-formed range outside the file gets 416 with the size in
  // Content-Range; a malformed one gets 416 without it.
  for (const Case& c : std::vector<Case>{
           {"bytes=2-4", 206, "bytes 2-4/10", "234"},
           {"bytes=-3", 206, "bytes 7-9/10", "789"},
           {"bytes=7-", 206, "bytes 7-9/10", "789"},
           {"bytes=8-20", 206, "bytes 8-9/10", "89"},
           {"bytes=20-, 1-1", 206, "bytes 1-1/10", "1"},  // the unsatisfiable part is dropped
           {"bytes=0-9,0-9", 200, "<absent>", "0123456789"},  // more than the file: whole file
           {"bytes=20-", 416, "bytes */10", "invalid range: failed to overlap\n"},
           {"bytes=-0", 416, "bytes */10", "invalid range: failed to overlap\n"},  // a suffix of no byte
           {"bytes=-0,9-", 206, "bytes 9-9/10", "9"},
           {"bytes=5-2", 416, "<absent>", "invalid range\n"},
           {"bytes=1", 416, "<absent>", "invalid range\n"},
           {"items=0-1", 416, "<absent>", "invalid range\n"},
       }) {
    SCOPED_TRACE(c.range);
    Got g = run(disk_, {"/data.txt", {{"Range", c.range}}});
    EXPECT_EQ(g.status, c.status);
    EXPECT_EQ(g.header("Content-Range"), c.content_range);
    EXPECT_EQ(g.body, c.body);
    // The body is now an error text, so neither the type nor the modification time of the file may
    // describe it.
    if (c.status == 416) {
      EXPECT_EQ(g.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(g.header("Last-Modified"), "<absent>");
    }
  }
  // An empty file ignores a range it cannot satisfy.
  for (const char* range : {"bytes=5-", "bytes=-5"}) {
    SCOPED_TRACE(range);
    Got g = run(disk_, {"/empty.txt", {{"Range", range}}});
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header("Content-Range"), "<absent>");
  }
}

TEST_F(StaticFiles, SeveralRangesMakeAMultipartReply) {
  Got g = run(disk_, {"/data.txt", {{"Range", "bytes=0-1,5-6"}}});
  EXPECT_EQ(g.status, 206);
  std::string type = g.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // What follows the prefix is the bare boundary, without quotes; the body expected below is built
  // from it.
  std::string b = type.substr(prefix.size());
  EXPECT_EQ(b.size(), 60u);
  EXPECT_EQ(g.body, "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n01" +
                        "\r\n--" + b + "\r\nContent-Range: bytes 5-6/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n56" +
                        "\r\n--" + b + "--\r\n");
  // The same request again must bring another boundary, so it cannot be a constant or follow from
  // the file and the ranges alone.
  EXPECT_NE(run(disk_, {"/data.txt", {{"Range", "bytes=0-1,5-6"}}}).header("Content-Type"), type);
}

TEST_F(StaticFiles, ModificationTimeOfDiskFiles) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // The same second is accepted in the three date forms of HTTP. A date that cannot be read is
  // ignored and the file is sent. If-Range works the other way round: with a matching date the
  // range is honoured, otherwise the whole file comes with 200.
  for (const Case& c : std::vector<Case>{
           {"GET", {}, 200},
           {"GET", {{"If-Modified-Since", kMtimeText}}, 304},
           {"HEAD", {{"If-Modified-Since", kMtimeText}}, 304},
           {"GET", {{"If-Modified-Since", "Tuesday, 14-Nov-23 22:13:20 GMT"}}, 304},
           {"GET", {{"If-Modified-Since", "Tue Nov 14 22:13:20 2023"}}, 304},
           {"GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}, 200},  // a second older
           {"GET", {{"If-Modified-Since", "yesterday"}}, 200},
           {"POST", {{"If-Modified-Since", kMtimeText}}, 200},  // only GET and HEAD are conditional
           {"GET", {{"Range", "bytes=0-0"}, {"If-Range", kMtimeText}}, 206},
           {"GET", {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}}, 200},
       }) {
    SCOPED_TRACE(c.method + (c.headers.empty() ? "" : " " + c.headers.back().second));
    Got g = run(disk_, {"/data.txt", c.headers, c.method});
    EXPECT_EQ(g.status, c.status);
    // Last-Modified is sent with each of these statuses, 304 included, while a 304 drops the type
    // and the body.
    EXPECT_EQ(g.header("Last-Modified"), kMtimeText);
    if (c.status == 304) {
      EXPECT_EQ(g.header("Content-Type"), "<absent>");
      EXPECT_EQ(g.body, "");
    }
  }
}

TEST_F(StaticFiles, BuiltinTree) {
  ASSERT_TRUE(std::ranges::is_sorted(webui::assets(), {}, &webui::Asset::path));

  Got icon = run(builtin_, {"/favicon.ico", {}, "GET", "", "image/x-icon"});
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/x-icon");
  EXPECT_EQ(icon.body, "\r\n");
  // Served from the program's own bytes, not a copy.
  EXPECT_EQ(icon.reply.body.view().data(), webui::findAsset("favicon.ico")->data.data());

  Got page = run(builtin_, {"/kiosk.html", {{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}});
  EXPECT_EQ(page.status, 200);  // no modification time, so never 304
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.header("Last-Modified"), "<absent>");
  EXPECT_EQ(page.body, webui::findAsset("kiosk.html")->data);

  Got part = run(builtin_, {"/favicon.ico", {{"Range", "bytes=1-"}}});
  EXPECT_EQ(part.status, 206);
  // The icon is the two bytes CR LF, so the range from 1 onwards is the single byte 1 of 2.
  EXPECT_EQ(part.header("Content-Range"), "bytes 1-1/2");
  EXPECT_EQ(part.body, "\n");

  Got root = run(builtin_, {"/"});
  EXPECT_EQ(root.status, 200);
  std::size_t icon_at = root.body.find("<a href=\"favicon.ico\">favicon.ico</a>\n");
  std::size_t admin_at = root.body.find("<a href=\"kiosk.html\">kiosk.html</a>\n");
  // Checking this one position is enough: if the icon's link were missing, icon_at would be npos,
  // the largest value, and the comparison below would fail.
  ASSERT_NE(admin_at, std::string::npos) << root.body;
  EXPECT_LT(icon_at, admin_at);

  EXPECT_EQ(run(builtin_, {"/kiosk.html/"}).header("Location"), "../kiosk.html");
  EXPECT_EQ(run(builtin_, {"/missing.js"}).body, "404 page not found\n");
  EXPECT_EQ(run(builtin_, {"/../kiosk.html"}).status, 200);  // cleaned below the root
}

// An extension needs its leading dot and a type needs a slash. A text type without a charset gets
// utf-8 added, a given charset is kept, lookup ignores case, and an unknown extension gives an
// empty string.
TEST(FileTypes, RegistrationChecksItsInput) {
  EXPECT_FALSE(webui::addExtensionType("txt2", "text/plain").has_value());
  EXPECT_FALSE(webui::addExtensionType(".x1", "text").has_value());
  ASSERT_TRUE(webui::addExtensionType(".x2", "text/x-two").has_value());
  EXPECT_EQ(webui::contentTypeByExtension(".X2"), "text/x-two; charset=utf-8");
  ASSERT_TRUE(webui::addExtensionType(".x3", "text/x-three; charset=latin1").has_value());
  EXPECT_EQ(webui::contentTypeByExtension(".x3"), "text/x-three; charset=latin1");
  EXPECT_EQ(webui::contentTypeByExtension(".nothing"), "");
}

}  // namespace
}  // namespace ruk::http
