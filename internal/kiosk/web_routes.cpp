// Routes that serve files: the web UI (built in, or a debug folder), the icons, the
// admin start page, the local assets directory, and the view route that picks the
// setup page or the display page.

#include <sys/stat.h>

#include <cstdlib>

#include "internal/http/reply.hpp"
#include "internal/kiosk/web_routes.hpp"
#include "internal/common/text.hpp"
#include "internal/http/static_files.hpp"

namespace ruk::kiosk {

namespace {

constexpr std::string_view assetsPrefix = "/kiosk/assets/";

asio::awaitable<void> done() { co_return; }

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string defaultWebUIDebugFolder() {
  for (const char* candidate : {"internal/webui/static", "../../internal/webui/static"}) {
    if (is_directory(candidate)) return candidate;
  }
  return "internal/webui/static";
}

Result<http::Handler> webUIFileServer() {
  const char* debug = std::getenv("RUK_KIOSK_HTTP_DEBUG_UI");
  if (!debug) return http::builtinFileServer();
  std::string value(debug);
  if (value.empty() || value == "true") return http::diskFileServer(defaultWebUIDebugFolder());
  return http::diskFileServer(value);
}

// The handlers below return the file handler's awaitable themselves rather than
// awaiting it, so they add no coroutine frame.

http::Handler serveFavicon(http::Handler ui) {
  return [ui = std::move(ui)](http::Exchange& ex) {
    ex.request.path = ex.request.raw_path = "/favicon.ico";
    ex.reply.headers.set("Content-Type", "image/x-icon");
    return ui(ex);
  };
}

http::Handler serveAdmin(http::Handler ui) {
  return [ui = std::move(ui)](http::Exchange& ex) {
    ex.request.path = ex.request.raw_path = "/kiosk.html";
    return ui(ex);
  };
}

// Serves assetDir below "/kiosk/assets/": the prefix is cut from the path and from
// its escaped form; a request whose escaped form lacks it gets 404.
http::Handler serveAssets(http::Handler files) {
  return [files = std::move(files)](http::Exchange& ex) {
    http::Request& req = ex.request;
    if (!req.path.starts_with(assetsPrefix) || !req.raw_path.starts_with(assetsPrefix)) {
      http::writeNotFound(ex.reply);
      return done();
    }
    req.path.erase(0, assetsPrefix.size() - 1);
    req.raw_path.erase(0, assetsPrefix.size() - 1);
    return files(ex);
  };
}

asio::awaitable<void> serveKioskView(const http::Handler& ui, http::Exchange& ex) {
  ex.request.path = ex.request.raw_path = "/kiosk-view.html";
  return ui(ex);
}

WebRoutes::WebRoutes(const config::Store& store, const Bootstrap& bootstrap, std::string assetDir)
    : store_(store), bootstrap_(bootstrap), assetDir_(trimmed(assetDir)) {}

Status WebRoutes::registerRoutes(http::Router& router) {
  auto ui_or = webUIFileServer();
  if (!ui_or) return fail(ui_or.error());
  http::Handler ui = std::move(*ui_or);
  router.handle("/kiosk/view", [this, ui](http::Exchange& ex) { return handleView(ui, ex); });
  router.handle("/icon.ico", serveFavicon(ui));
  router.handle("/favicon.ico", serveFavicon(ui));
  if (!assetDir_.empty()) router.handle("/kiosk/assets/", serveAssets(http::diskFileServer(assetDir_)));
  router.handle("/modules/", ui);
  router.handle("/kiosk/admin", serveAdmin(ui));
  router.handle("/kiosk/admin/", serveAdmin(ui));
  return {};
}

asio::awaitable<void> WebRoutes::handleView(const http::Handler& ui, http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) return done();
  ex.reply.headers.set("Content-Type", "text/html; charset=utf-8");
  // Decided on every request: the setup page until something is active.
  if (!config::ActiveContents(store_.Get()).empty()) return serveKioskView(ui, ex);
  ex.reply.status = 200;
  ex.reply.body = bootstrapHTML(bootstrap_.makeBootstrapInfo(ex.request));
  return done();
}

}  // namespace ruk::kiosk
