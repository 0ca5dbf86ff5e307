// How a fresh kiosk is reached: the device address from a replaced interface list,
// the bootstrap reply, the setup page (byte for byte against testdata/), the admin QR
// code decoded for real, and the view route's choice between the setup page and the
// display page.

#include <png.h>
#include <stdio.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.hpp"
#include "internal/http/codec.hpp"
#include "internal/kiosk/server.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace ruk::kiosk {
namespace {

using namespace testkit;
using ruk::testing::read_file;

using Address = std::vector<unsigned char>;
using InterfaceList = Result<std::vector<platform::NetInterface>>;

Address v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) { return {a, b, c, d}; }
// ::ffff:a.b.c.d
Address mapped(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}
// fe80::1
Address link_local_v6() { return {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; }

// The two flags are up and loopback, in that order.
platform::NetInterface up(std::string name, std::vector<Address> addresses) {
  return platform::NetInterface{std::move(name), true, false, std::move(addresses)};
}
platform::NetInterface loopback() {
  Address v6_loopback(16, 0);
  v6_loopback[15] = 1;
  // A routable address on the loopback interface does not make it usable.
  return platform::NetInterface{"lo", true, true, {v4(127, 0, 0, 1), v4(10, 9, 9, 9), v6_loopback}};
}

// The exact bytes of the reply: key order and closing line feed count. The values go in as they
// are, so a caller whose text needs JSON escapes must pass it already escaped.
std::string bootstrap_reply(std::string_view ip, std::string_view admin, std::string_view version = "test") {
  return R"({"IPAddress":")" + std::string(ip) + R"(","AdminURL":")" + std::string(admin) + R"(","Version":")" +
         std::string(version) + "\"}\n";
}

// Writes the request by hand, which lets a test choose the Host value freely, an empty one
// included.
std::string get_with_host(std::string_view target, std::string_view host) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n\r\n";
}

// The value listed after a term of the setup page.
std::string term_value(const std::string& page, std::string_view term) {
  // Failures come back as readable words in brackets, so a failed comparison tells whether the
  // term or its value was missing.
  std::size_t at = page.find("<dt>" + std::string(term) + "</dt>");
  if (at == std::string::npos) return "(no term)";
  // If "<dd>" is not found, the search for "</dd>" starts at npos and finds nothing either, so
  // both can be tested together afterwards.
  std::size_t open = page.find("<dd>", at);
  std::size_t close = page.find("</dd>", open);
  if (open == std::string::npos || close == std::string::npos) return "(no value)";
  // 4 is the length of "<dd>". The text is returned still HTML-escaped, and the tests compare it
  // in that form.
  return page.substr(open + 4, close - open - 4);
}

// A server whose device address comes from a list the test sets.
class BootstrapTest : public ServerFixture {
 protected:
  // The server asks this function anew for each address it reports, so set_interfaces() takes
  // effect without a restart. The mutex covers a request being answered while the test swaps the
  // list.
  void ConfigureServer(Server& s) override {
    s.SetInterfaceSource([this] {
      std::lock_guard lock(mu_);
      return interfaces_;
    });
  }

  void set_interfaces(InterfaceList list) {
    std::lock_guard lock(mu_);
    interfaces_ = std::move(list);
  }

  // Saves through the store and not through the API. A failed assertion leaves just this helper;
  // the calling test runs on.
  void save_management_url(std::string url) {
    config::Config c = store_->Get();
    c.ManagementURL = std::move(url);
    auto saved = store_->Save(c);
    ASSERT_TRUE(saved.has_value()) << saved.error().text();
  }

  std::mutex mu_;
  InterfaceList interfaces_ = std::vector<platform::NetInterface>{loopback(), up("eth0", {v4(192, 168, 1, 20)})};
};

// interfaces and request are the input, ip and admin the expected values.
struct AddressCase {
  const char* name;
  InterfaceList interfaces;
  std::string request;
  const char* ip;
  const char* admin;
};

TEST_F(BootstrapTest, AddressAndAdminURLFollowTheInterfaces) {
  const std::string at_localhost = get_with_host("/api/bootstrap", "localhost:8080");
  const AddressCase cases[] = {
      {"list cannot be read", fail("route ip+net: permission denied"), at_localhost, "",
       "http://localhost/kiosk/admin"},
      {"no interfaces", std::vector<platform::NetInterface>{}, get_with_host("/api/bootstrap", "kiosk.local"), "",
       "http://kiosk.local/kiosk/admin"},
      {"loopback only", std::vector<platform::NetInterface>{loopback()}, at_localhost, "", "http://localhost/kiosk/admin"},
      // The first address of the first usable interface, whatever host the client used.
      {"up ethernet", std::vector<platform::NetInterface>{loopback(), up("eth0", {v4(192, 168, 1, 20), v4(192, 168, 1, 21)}),
                                                up("wlan0", {v4(10, 0, 0, 3)})},
       at_localhost, "192.168.1.20", "http://192.168.1.20/kiosk/admin"},
      {"down interface first",
       std::vector<platform::NetInterface>{platform::NetInterface{"eth0", false, false, {v4(10, 0, 0, 5)}},
                                 up("wlan0", {v4(192, 168, 1, 20)})},
       at_localhost, "192.168.1.20", "http://192.168.1.20/kiosk/admin"},
      {"IPv4-mapped IPv6", std::vector<platform::NetInterface>{up("eth0", {link_local_v6(), mapped(10, 1, 2, 3)})},
       at_localhost, "10.1.2.3", "http://10.1.2.3/kiosk/admin"},
      {"127.x on ethernet skipped",
       std::vector<platform::NetInterface>{up("eth0", {v4(127, 0, 1, 1), mapped(127, 0, 0, 1), v4(10, 0, 0, 7)})},
       at_localhost, "10.0.0.7", "http://10.0.0.7/kiosk/admin"},
      {"link-local kept", std::vector<platform::NetInterface>{up("eth0", {v4(169, 254, 10, 20)})}, at_localhost,
       "169.254.10.20", "http://169.254.10.20/kiosk/admin"},
      // Brackets kept, so the admin address stays a valid address.
      {"IPv6 host", std::vector<platform::NetInterface>{up("eth0", {link_local_v6()})},
       get_with_host("/api/bootstrap", "[::1]:8080"), "", "http://[::1]/kiosk/admin"},
      {"empty Host", std::vector<platform::NetInterface>{}, get_with_host("/api/bootstrap", ""), "",
       "http://localhost/kiosk/admin"},
      {"no Host", std::vector<platform::NetInterface>{}, "GET /api/bootstrap HTTP/1.0\r\n\r\n", "",
       "http://localhost/kiosk/admin"},
  };
  for (const AddressCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row is checked twice: here by calling the function directly, then through the running
    // server, where the fallback to the Host header comes in as well.
    EXPECT_EQ(currentIPv4([&] { return c.interfaces; }), c.ip);

    set_interfaces(c.interfaces);
    // A new connection for each row, so that no row depends on whether the server kept the
    // previous one open, as after the HTTP/1.0 request.
    Conn conn(port());
    ASSERT_TRUE(conn.send(c.request));
    auto a = conn.next();
    ASSERT_TRUE(a.has_value());
    // Just the end of the status line is compared, as one row speaks HTTP/1.0.
    EXPECT_TRUE(a->status_line.ends_with(" 200 OK")) << a->status_line;
    EXPECT_EQ(a->header("Content-Type"), "application/json");
    EXPECT_EQ(a->body, bootstrap_reply(c.ip, c.admin));
  }
}

TEST_F(BootstrapTest, ManagementURLGivesTheAdminURL) {
  // The closing slashes are stripped first; what remains already ends in /kiosk/admin, so nothing
  // is appended. The IP address still comes from the interfaces.
  save_management_url("https://manage.example.com/kiosk/admin//");
  auto a = call("GET", "/api/bootstrap");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, bootstrap_reply("192.168.1.20", "https://manage.example.com/kiosk/admin"));
}

// The real interface list: only the shape can be known.
class SystemInterfacesTest : public ServerFixture {};

TEST_F(SystemInterfacesTest, BootstrapHasTheExpectedShape) {
  auto a = call("GET", "/api/bootstrap");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK");
  std::smatch m;
  // Group 1 is the whole address and may be absent, group 2 is its repeated inner part, and group
  // 3 is the host within the admin address.
  const std::regex shape(
      R"re(\{"IPAddress":"((\d{1,3}\.){3}\d{1,3})?","AdminURL":"http://([^"/]+)/kiosk/admin","Version":"test"\}\n)re");
  ASSERT_TRUE(std::regex_match(a->body, m, shape)) << a->body;
  const std::string ip = m[1];
  EXPECT_EQ(m[3], ip.empty() ? "127.0.0.1" : ip);
}

TEST(RequestHostWithoutPort, Table) {
  // A port is cut off even when nothing follows the colon, and brackets around an IPv6 address
  // stay. A bare "::1" is left whole, since its last colon does not start a port.
  const std::pair<const char*, const char*> cases[] = {
      {"localhost:8080", "localhost"},
      {"192.168.1.20:80", "192.168.1.20"},
      {"kiosk.local:", "kiosk.local"},
      {"[::1]:8080", "[::1]"},
      {"kiosk.local", "kiosk.local"},
      {"  kiosk.local  ", "kiosk.local"},
      {"[::1]", "[::1]"},
      {"::1", "::1"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(http::requestHostWithoutPort(in), out) << in;
}

TEST(AdminURLFromManagementURL, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://manage.example.com/kiosk/admin//", "https://manage.example.com/kiosk/admin"},
      {"https://manage.example.com/kiosk/admin", "https://manage.example.com/kiosk/admin"},
      {"https://manage.example.com/", "https://manage.example.com/kiosk/admin"},
      {" http://10.0.0.2:8080/base ", "http://10.0.0.2:8080/base/kiosk/admin"},
      {"  ", ""},
      {"///", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(adminURLFromManagementURL(in), out) << in;
}

TEST(BootstrapHTML, TextsAndEscapes) {
  const std::string page = bootstrapHTML({"", "http://h/?a=<b>&c='d'\"", "v<1>"});
  // Fixed parts of the template that must survive the filling of its slots, among them the image
  // of the QR code and the script that listens for a changed configuration.
  for (const char* text : {
           "<!DOCTYPE html>",
           "<html lang=\"en\">",
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
           "<title>RUK Kiosk Setup</title>",
           "<h1>RUK Kiosk</h1>",
           "<p>Open the admin page and configure the URL to display on this screen.</p>",
           "<img src=\"/kiosk/admin-qr.png\" alt=\"Admin QR code\">",
           "new EventSource(\"/api/events\")",
           "addEventListener(\"config\"",
       }) {
    EXPECT_NE(page.find(text), std::string::npos) << text;
  }
  EXPECT_EQ(term_value(page, "IP"), "not available");
  // Quotes become numeric references, &#39; and &#34;, and the ampersand of the address itself
  // turns into &amp; without the new references being escaped a second time.
  EXPECT_EQ(term_value(page, "Admin"), "http://h/?a=&lt;b&gt;&amp;c=&#39;d&#39;&#34;");
  EXPECT_EQ(term_value(page, "Version"), "v&lt;1&gt;");
  // The admin address is plain text, not a link.
  EXPECT_EQ(page.find("<a "), std::string::npos);

  // Just the IP address has a replacement text; an empty admin address or version leaves its place
  // empty.
  const std::string known = bootstrapHTML({"10.0.0.1", "", ""});
  EXPECT_EQ(term_value(known, "IP"), "10.0.0.1");
  EXPECT_EQ(term_value(known, "Admin"), "");
  EXPECT_EQ(term_value(known, "Version"), "");
}

// The whole page, byte for byte, for two sets of values that each need escaping: a lost
// or moved character of the template or a slot filled wrongly shows here.
TEST(BootstrapHTML, SameBytesAsTheCheckedInPages) {
  // A deliberate change to the template must be carried over to both of these files, or the
  // comparison fails.
  const std::pair<bootstrapInfo, const char*> cases[] = {
      {{"", "http://h/?a=<b>&c='d'\"", "v<1>"}, "setup_no_address.html"},
      {{"10.0.0.1<&>", "http://10.0.0.1/kiosk/admin", "1.0\"beta'"}, "setup_address.html"},
  };
  for (const auto& [info, file] : cases) {
    SCOPED_TRACE(file);
    auto expected = read_file(std::string(RUK_SOURCE_DIR "/internal/kiosk/testdata/") + file);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(bootstrapHTML(info), *expected);
  }
}

class OddVersionTest : public BootstrapTest {
 protected:
  // Holds the five characters that HTML escaping replaces; the JSON reply treats them by other
  // rules.
  std::string version() const override { return "1.0<beta>&\"'"; }
};

TEST_F(OddVersionTest, VersionIsEscapedForJSONAndHTML) {
  auto a = call("GET", "/api/bootstrap");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body,
            bootstrap_reply("192.168.1.20", "http://192.168.1.20/kiosk/admin", R"(1.0\u003cbeta\u003e\u0026\"')"));

  auto view = call("GET", "/kiosk/view");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(term_value(view->body, "Version"), "1.0&lt;beta&gt;&amp;&#34;&#39;");
}

// ---- The admin QR code.

std::uint32_t be32(std::string_view b, std::size_t at) {
  // Each byte is made unsigned before it is widened: where char is signed, 0xff would otherwise
  // spread ones over the higher bytes.
  return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
         (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// The data of the first chunk of that type, or nothing.
std::optional<std::string> png_chunk(std::string_view png, std::string_view type) {
  // The first chunk follows the 8-byte signature. A chunk takes 12 bytes besides its data: length,
  // type and checksum, 4 each. After an IHDR of 13 bytes the next one starts at 8 + 12 + 13 = 33.
  std::size_t at = 8;
  while (at + 12 <= png.size()) {
    std::uint32_t length = be32(png, at);
    // A length that reaches past the end of the file stops the search, so substr never returns a
    // shortened chunk.
    if (at + 12 + length > png.size()) return std::nullopt;
    if (png.substr(at + 4, 4) == type) return std::string(png.substr(at + 8, length));
    at += 12 + length;
  }
  return std::nullopt;
}

// One byte per pixel, row after row without padding. dark() does not check its arguments, so they
// must lie inside the image.
struct Gray {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> pixels;
  bool dark(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)] < 128; }
};

std::optional<Gray> decode_gray(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return std::nullopt;
  // Must be set between the two read calls: libpng converts the palette image to this format, and
  // PNG_IMAGE_SIZE below computes the buffer from it.
  image.format = PNG_FORMAT_GRAY;
  Gray g;
  g.pixels.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means rows packed without gaps, as Gray::dark() expects them.
  if (!png_image_finish_read(&image, nullptr, g.pixels.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  g.width = static_cast<int>(image.width);
  g.height = static_cast<int>(image.height);
  return g;
}

// The text zbarimg reads from the image file, without its closing line feed.
std::string scan(const std::string& path) {
  // The path stands in single quotes and so must not contain one itself. The timeout ends a
  // scanner that hangs, so the test cannot wait forever.
  std::string command = "timeout 30 zbarimg --nodbus --raw -q '" + path + "'";
  FILE* p = ::popen(command.c_str(), "r");
  // This tells that no pipe or shell could be made. If the shell runs but has no zbarimg, the
  // output is empty and the comparison in the test fails instead.
  if (!p) return "(zbarimg did not start)";
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST_F(BootstrapTest, AdminQRCodeDecodesToTheAdminURL) {
  auto info = call("GET", "/api/bootstrap");
  ASSERT_TRUE(info.has_value());
  std::smatch m;
  // Stops at the first double quote, which is enough because this address contains no JSON
  // escapes.
  ASSERT_TRUE(std::regex_search(info->body, m, std::regex(R"re("AdminURL":"([^"]*)")re"))) << info->body;
  const std::string admin = m[1];
  ASSERT_EQ(admin, "http://192.168.1.20/kiosk/admin");

  auto a = call("GET", "/kiosk/admin-qr.png");
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->header("Content-Type"), "image/png");
  EXPECT_EQ(a->header("Cache-Control"), "no-cache");
  ExpectSecurityHeaders(*a);
  const std::string& png = a->body;

  ASSERT_TRUE(png.starts_with("\x89PNG\r\n\x1a\n"));
  auto ihdr = png_chunk(png, "IHDR");
  // An IHDR chunk holds 13 bytes: width and height of 4 each, then the single bytes checked below.
  ASSERT_TRUE(ihdr && ihdr->size() == 13);
  EXPECT_EQ(be32(*ihdr, 0), 320u);
  EXPECT_EQ(be32(*ihdr, 4), 320u);
  EXPECT_EQ((*ihdr)[8], 1);  // bit depth
  EXPECT_EQ((*ihdr)[9], 3);  // palette
  auto plte = png_chunk(png, "PLTE");
  ASSERT_TRUE(plte.has_value());
  // Two entries, black and white in either order. The length 6 is given because the literals
  // contain zero bytes, at which the string would otherwise end.
  EXPECT_TRUE(*plte == std::string("\0\0\0\xff\xff\xff", 6) || *plte == std::string("\xff\xff\xff\0\0\0", 6));

  const std::string file = dir_ + "/admin-qr.png";
  std::ofstream(file, std::ios::binary) << png;
  EXPECT_EQ(scan(file), admin);

  // The quiet zone: the top-left finder pattern (7 modules wide) starts 4 modules in
  // from the top and the left, and the symbol ends 4 modules before the right and
  // bottom edges.
  auto image = decode_gray(png);
  ASSERT_TRUE(image.has_value());
  ASSERT_EQ(image->width, 320);
  ASSERT_EQ(image->height, 320);
  // Becomes the box around the dark pixels. Rows are scanned from the top, so the first dark pixel
  // found is the top-left corner of the finder pattern, and the last row with a dark pixel is the
  // bottom edge.
  int x0 = -1, y0 = -1, right = -1, bottom = -1;
  for (int y = 0; y < 320; ++y) {
    for (int x = 0; x < 320; ++x) {
      if (!image->dark(x, y)) continue;
      if (y0 < 0) x0 = x, y0 = y;
      right = std::max(right, x);
      bottom = y;
    }
  }
  ASSERT_GE(x0, 0) << "no dark pixel";
  EXPECT_EQ(x0, y0);
  // Measures the unbroken top edge of that pattern, which is 7 modules long. A run of 56 pixels,
  // for example, means 8 pixels to a module, and x0 should then be near 32.
  int run = 0;
  while (x0 + run < 320 && image->dark(x0 + run, y0)) ++run;
  const double module = run / 7.0;
  // Half a module of tolerance leaves room for a module size that is not a whole number of pixels.
  // On the far sides the distance is counted from 319, the last pixel index.
  EXPECT_NEAR(x0 / module, 4.0, 0.5);
  EXPECT_NEAR((319 - right) / module, 4.0, 0.5);
  EXPECT_NEAR((319 - bottom) / module, 4.0, 0.5);
}

TEST_F(BootstrapTest, AddressTooLongForAQRCode) {
  // Lower-case letters need the byte mode of QR codes, and the largest symbol holds fewer than
  // 3000 bytes in it, so no code can be made.
  save_management_url("https://example.com/" + std::string(3000, 'a'));
  auto a = call("GET", "/kiosk/admin-qr.png");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  // The handler answers the error before it sets the headers of the image, so the no-cache rule
  // must not appear here.
  EXPECT_EQ(a->count("Cache-Control"), 0u);
  EXPECT_EQ(a->body, "{\"error\":\"could not generate QR code\"}\n");
}

// ---- The view route.

TEST_F(BootstrapTest, ViewShowsTheSetupPageUntilSomethingIsActive) {
  auto setup = call("GET", "/kiosk/view");
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(setup->header("Content-Type"), "text/html; charset=utf-8");
  ExpectSecurityHeaders(*setup);
  // The values follow from the fixture's default interface list and the version "test", so the
  // route must give the same bytes as a direct call.
  EXPECT_EQ(setup->body, bootstrapHTML({"192.168.1.20", "http://192.168.1.20/kiosk/admin", "test"}));
  // Its template, among the built-in web files, has no address of its own.
  auto template_file = call("GET", "/setup.html");
  ASSERT_TRUE(template_file.has_value());
  EXPECT_EQ(template_file->status_line, "HTTP/1.1 404 Not Found");

  // A disabled content changes nothing.
  config::Config c = store_->Get();
  // The fifth value is what counts: false here leaves the setup page up, true in the entry added
  // further down brings the display page.
  c.Contents = {{"off", "Off", "https://example.com/off", 0, false, false}};
  auto saved = call("PUT", "/api/config", config::to_json(c));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK") << saved->body;
  setup = call("GET", "/kiosk/view");
  ASSERT_TRUE(setup.has_value());
  EXPECT_EQ(setup->body, bootstrapHTML({"192.168.1.20", "http://192.168.1.20/kiosk/admin", "test"}));

  c.Contents.push_back({"menu", "Menu", "https://example.com/menu", 0, true, false});
  saved = call("PUT", "/api/config", config::to_json(c));
  ASSERT_TRUE(saved.has_value());
  ASSERT_EQ(saved->status_line, "HTTP/1.1 200 OK") << saved->body;

  // Read from the source tree and compared byte for byte: unlike the setup page, this one is sent
  // without anything filled in.
  auto display_page = read_file(RUK_SOURCE_DIR "/internal/webui/static/kiosk-view.html");
  ASSERT_TRUE(display_page.has_value());
  auto view = call("GET", "/kiosk/view");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(view->header("Content-Type"), "text/html; charset=utf-8");
  ExpectSecurityHeaders(*view);
  EXPECT_EQ(view->body, *display_page);
}

TEST_F(BootstrapTest, OtherMethodsAreRefused) {
  // Covers the view route besides the two that Bootstrap registers, so the three must refuse with
  // the same status, Allow header and body.
  for (const char* target : {"/api/bootstrap", "/kiosk/admin-qr.png", "/kiosk/view"}) {
    SCOPED_TRACE(target);
    auto a = call("POST", target, "{}");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(a->header("Allow"), "GET");
    EXPECT_EQ(a->body, "{\"error\":\"method not allowed\"}\n");
  }
}

}  // namespace
}  // namespace ruk::kiosk
