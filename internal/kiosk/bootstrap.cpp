// How a fresh kiosk is reached: bootstrap information, the setup page and the
// admin QR code.

#include <netinet/in.h>

#include <cstdio>

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/qr.hpp"
#include "internal/http/codec.hpp"
#include "internal/kiosk/bootstrap.hpp"
#include "internal/platform/netif.hpp"

namespace ruk::kiosk {

std::string currentIPv4(const InterfaceSource& source) {
  auto interfaces = source ? source() : platform::systemInterfaces();
  if (!interfaces) return {};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  for (const platform::NetInterface& itf : *interfaces) {
    if (!itf.up || itf.loopback) continue;
    for (const auto& a : itf.addresses) {
      const unsigned char* v4 = nullptr;
      if (a.size() == 4) v4 = a.data();
      if (a.size() == 16 && std::equal(mapped, mapped + 12, a.begin())) v4 = a.data() + 12;
      if (!v4 || v4[0] == 127) continue;
      char text[16];
      std::snprintf(text, sizeof text, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
      return text;
    }
  }
  return {};
}

std::string adminURLFromManagementURL(std::string_view managementURL) {
  std::string_view s = trim_space(managementURL);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return {};
  if (s.ends_with("/kiosk/admin")) return std::string(s);
  return std::string(s) + "/kiosk/admin";
}

bootstrapInfo Bootstrap::makeBootstrapInfo(const http::Request& req) const {
  config::Config cfg = store_.Get();
  bootstrapInfo info;
  info.IPAddress = currentIPv4(interfaces_);
  std::string host = info.IPAddress;
  if (host.empty()) {
    const std::string* h = req.headers.get("Host");
    host = http::requestHostWithoutPort(h ? *h : std::string_view());
  }
  if (host.empty()) host = "localhost";
  info.AdminURL = adminURLFromManagementURL(cfg.ManagementURL);
  if (info.AdminURL.empty()) info.AdminURL = "http://" + host + "/kiosk/admin";
  info.Version = version_;
  return info;
}

std::string bootstrapJSON(const bootstrapInfo& info) {
  std::string out;
  JsonWriter(out)
      .begin_object()
      .member("IPAddress", info.IPAddress)
      .member("AdminURL", info.AdminURL)
      .member("Version", info.Version)
      .end_object();
  return out;
}

namespace {


constexpr std::string_view setupHead = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>RUK Kiosk Setup</title>
<style>
*, *::before, *::after { box-sizing: border-box; }
html, body { margin: 0; width: 100%; min-height: 100%; }
body {
  min-height: 100vh;
  display: flex;
  align-items: center;
  justify-content: center;
  padding: 48px;
  background: #0b0d10;
  color: #f4f7fb;
  color-scheme: dark;
  font-family: Inter, system-ui, -apple-system, "Segoe UI", Roboto, Ubuntu, sans-serif;
}
main {
  width: 100%;
  max-width: 960px;
  display: grid;
  grid-template-columns: minmax(0, 1fr) auto;
  gap: 48px;
  align-items: center;
}
h1 { font-size: clamp(42px, 7vw, 88px); line-height: 0.95; margin: 0 0 20px; }
p { color: #b9c2cf; font-size: 24px; line-height: 1.35; margin: 0 0 24px; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 12px 20px; font-size: 22px; margin: 0; }
dt { color: #7f8b9a; }
dd { margin: 0; font-weight: 700; overflow-wrap: anywhere; word-break: break-all; }
.qr { width: 320px; padding: 16px; background: #ffffff; border-radius: 8px; }
.qr img { display: block; width: 100%; height: auto; }
@media (max-width: 759.98px) {
  body { padding: 28px; align-items: flex-start; }
  main { grid-template-columns: minmax(0, 1fr); gap: 28px; justify-items: center; }
  .qr { width: 100%; max-width: 320px; }
  p, dl { font-size: 18px; }
}
</style>
</head>
<body>
<main>
<section>
<h1>RUK Kiosk</h1>
<p>Open the admin page and configure the URL to display on this screen.</p>
<dl>
<dt>IP</dt><dd>)";

constexpr std::string_view setupTail = R"(</dd>
</dl>
</section>
<div class="qr"><img src="/kiosk/admin-qr.png" alt="Admin QR code"></div>
</main>
<script>
// Reload as soon as a saved configuration has something to show: the reload then
// gets the display page.
(function () {
  var events = new EventSource("/api/events");
  events.addEventListener("config", function (event) {
    var cfg;
    try { cfg = JSON.parse(event.data); } catch (e) { return; }
    if (!cfg) return;
    var contents = Array.isArray(cfg.contents) ? cfg.contents : [];
    var active = contents.filter(function (c) {
      return c && c.enabled === true && typeof c.url === "string" && c.url.trim() !== "";
    });
    var frame = typeof cfg.frameUrl === "string" && cfg.frameUrl !== "" && cfg.frameUrl !== "about:blank";
    if (active.length > 0 || frame) location.reload();
  });
})();
</script>
</body>
</html>
)";

}  // namespace

std::string bootstrapHTML(const bootstrapInfo& info) {
  std::string out;
  out.reserve(setupHead.size() + setupTail.size() + 256);
  out.append(setupHead);
  out.append(http::htmlEscape(info.IPAddress.empty() ? "not available" : info.IPAddress));
  out.append("</dd>\n<dt>Admin</dt><dd>");
  out.append(http::htmlEscape(info.AdminURL));
  out.append("</dd>\n<dt>Version</dt><dd>");
  out.append(http::htmlEscape(info.Version));
  out.append(setupTail);
  return out;
}

void Bootstrap::registerRoutes(http::Router& router) {
  router.handle("/api/bootstrap", [this](http::Exchange& ex) { return handleBootstrap(ex); });
  router.handle("/kiosk/admin-qr.png", [this](http::Exchange& ex) { return handleAdminQR(ex); });
}

asio::awaitable<void> Bootstrap::handleBootstrap(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  http::writeJSON(ex.reply, 200, bootstrapJSON(makeBootstrapInfo(ex.request)));
}

asio::awaitable<void> Bootstrap::handleAdminQR(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  auto png = qrPNG(makeBootstrapInfo(ex.request).AdminURL);
  if (!png) {
    http::writeError(ex.reply, 500, "could not generate QR code");
    co_return;
  }
  ex.reply.status = 200;
  ex.reply.headers.set("Content-Type", "image/png");
  ex.reply.headers.set("Cache-Control", "no-cache");
  ex.reply.body = std::move(*png);
}

}  // namespace ruk::kiosk
