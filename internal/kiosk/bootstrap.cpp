// How a fresh kiosk is reached: bootstrap information, the setup page and the
// admin QR code.

#include <netinet/in.h>

#include <array>
#include <cstdio>

#include "internal/common/json_writer.hpp"
#include "internal/common/log.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/qr.hpp"
#include "internal/http/codec.hpp"
#include "internal/kiosk/bootstrap.hpp"
#include "internal/platform/netif.hpp"
#include "internal/webui/assets.hpp"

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

// The setup page is a template among the built-in web files, cut once at its slots.
// It always comes from the built-in tree, also when RUK_KIOSK_HTTP_DEBUG_UI serves the
// pages from a folder: the page needs no file read per request and cannot go missing
// at run time. No route serves the tree's top level, so the template has no address.
constexpr std::string_view setupTemplate = "setup.html";
constexpr std::string_view setupSlots[] = {"@@IP_ADDRESS@@", "@@ADMIN_URL@@", "@@VERSION@@"};

// The text before each slot, then the text after the last one.
using SetupPieces = std::array<std::string_view, std::size(setupSlots) + 1>;

SetupPieces cutSetupTemplate() {
  const webui::Asset* page = webui::findAsset(setupTemplate);
  if (!page) log_fatal("setup page: " + std::string(setupTemplate) + " is not among the built-in web files");
  SetupPieces pieces;
  std::string_view rest = page->data;
  for (std::size_t i = 0; i < std::size(setupSlots); ++i) {
    std::size_t at = rest.find(setupSlots[i]);
    if (at == std::string_view::npos) log_fatal("setup page: " + std::string(setupSlots[i]) + " is missing");
    pieces[i] = rest.substr(0, at);
    rest.remove_prefix(at + setupSlots[i].size());
  }
  pieces.back() = rest;
  return pieces;
}

const SetupPieces& setupPieces() {
  static const SetupPieces pieces = cutSetupTemplate();
  return pieces;
}

}  // namespace

std::string bootstrapHTML(const bootstrapInfo& info) {
  const SetupPieces& pieces = setupPieces();
  const std::string values[] = {
      http::htmlEscape(info.IPAddress.empty() ? "not available" : info.IPAddress),
      http::htmlEscape(info.AdminURL),
      http::htmlEscape(info.Version),
  };
  std::size_t size = pieces.back().size();
  for (std::size_t i = 0; i < std::size(values); ++i) size += pieces[i].size() + values[i].size();
  std::string out;
  out.reserve(size);
  for (std::size_t i = 0; i < std::size(values); ++i) out.append(pieces[i]).append(values[i]);
  out.append(pieces.back());
  return out;
}

void Bootstrap::registerRoutes(http::Router& router) {
  // A template without its slots shows at start, not on the screen's first request.
  (void)setupPieces();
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
