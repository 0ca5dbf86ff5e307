#pragma once
// Routes that serve files: the web UI (built in, or a debug folder), the icons, the admin
// start page, the local assets directory, and the view route that picks the setup page
// or the display page.

#include <string>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/kiosk/bootstrap.hpp"

namespace ruk::kiosk {

// The web files: the built-in tree, or the folder RUK_KIOSK_HTTP_DEBUG_UI names.
Result<http::Handler> webUIFileServer();
std::string defaultWebUIDebugFolder();
http::Handler serveFavicon(http::Handler ui);
http::Handler serveAdmin(http::Handler ui);
http::Handler serveAssets(http::Handler files);
asio::awaitable<void> serveKioskView(const http::Handler& ui, http::Exchange& ex);

class WebRoutes {
 public:
  // assetDir: served under /kiosk/assets/ ("" serves nothing there).
  WebRoutes(const config::Store& store, const Bootstrap& bootstrap, std::string assetDir);

  // Fails only when the web files cannot be opened.
  Status registerRoutes(http::Router& router);

 private:
  asio::awaitable<void> handleView(const http::Handler& ui, http::Exchange& ex);

  const config::Store& store_;
  const Bootstrap& bootstrap_;
  std::string assetDir_;
};

}  // namespace ruk::kiosk
