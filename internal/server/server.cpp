/*
 * Builds the request handler that the listener calls and answers the simplest routes itself.
 * Routes binds each path to a member function or to a file handler, then wraps the router in the
 * request guards and those in the security headers, so a request passes headers, guards, router
 * and handler in that order. The bound handlers keep a plain pointer to the Server, which must
 * therefore outlive the handler. The asset directory has to be set before Routes runs, because its
 * route is decided there.
 */
#include "internal/server/server.hpp"

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/server/api.hpp"
#include "internal/server/request_guards.hpp"
#include "internal/server/static_files.hpp"

namespace ruk::server {

std::unique_ptr<Server> Server::New(config::Store& store, std::string version) {
  return std::make_unique<Server>(store, std::move(version));
}

// A value of blanks alone ends up empty, which Routes takes as no asset directory.
void Server::SetAssetDir(std::string_view dir) { assetDir_ = trimmed(dir); }
void Server::SetChromiumArgsPath(std::string_view path) { chromiumArgsPath_ = trimmed(path); }

Handler withSecurityHeaders(Handler next) {
  // Not a coroutine itself: it hands back next's awaitable, so no frame is added.
  return [next = std::move(next)](Exchange& ex) {
    // Set before next runs, so that a reply a guard ends early carries the headers too.
    set_security_headers(ex.reply.headers);
    return next(ex);
  };
}

Result<Handler> Server::Routes() {
  // Fetched first: on failure no router is built and router_ keeps its value.
  auto ui_or = webUIFileServer();
  if (!ui_or) return fail(ui_or.error());
  Handler ui = std::move(*ui_or);
  auto router = std::make_shared<Router>();
  auto bind = [this](asio::awaitable<void> (Server::*h)(Exchange&)) {
    return [this, h](Exchange& ex) { return (this->*h)(ex); };
  };
  router->handle("/health", bind(&Server::handleHealth));
  router->handle("/api/version", bind(&Server::handleVersion));
  router->handle("/api/bootstrap", bind(&Server::handleBootstrap));
  router->handle("/api/config", bind(&Server::handleConfig));
  router->handle("/api/display/info", bind(&Server::handleDisplayInfo));
  router->handle("/api/display/open", bind(&Server::handleDisplayOpen));
  router->handle("/api/display/refresh", bind(&Server::handleDisplayRefresh));
  router->handle("/api/display/victory", bind(&Server::handleDisplayVictory));
  router->handle("/api/display/sound", bind(&Server::handleDisplaySound));
  router->handle("/api/update", bind(&Server::handleUpdate));
  router->handle("/api/events", bind(&Server::handleEvents));
  router->handle("/kiosk/view", [this, ui](Exchange& ex) { return handleView(ui, ex); });
  router->handle("/kiosk/admin-qr.png", bind(&Server::handleAdminQR));
  router->handle("/icon.ico", serveFavicon(ui));
  router->handle("/favicon.ico", serveFavicon(ui));
  if (!assetDir_.empty()) router->handle("/kiosk/assets/", serveAssets(diskFileServer(assetDir_)));
  router->handle("/modules/", ui);
  router->handle("/kiosk/admin", serveAdmin(ui));
  router->handle("/kiosk/admin/", serveAdmin(ui));
  router->handle("/", bind(&Server::handleRoot));
  // The returned handler holds its own share of the router, so it does not depend on this member.
  router_ = router;
  return Handler(withSecurityHeaders(
      withRequestGuards(allowedHosts_, [router](Exchange& ex) { return router->serve(ex); })));
}

asio::awaitable<void> Server::handleHealth(Exchange& ex) {
  if (!requireMethod(ex, "GET")) co_return;
  writeJSON(ex.reply, 200, R"({"status":"ok"})");
}

asio::awaitable<void> Server::handleVersion(Exchange& ex) {
  if (!requireMethod(ex, "GET")) co_return;
  writeJSON(ex.reply, 200, json_object1("version", version_));
}

asio::awaitable<void> Server::handleRoot(Exchange& ex) {
  // The path is checked before the method, so a POST to an unknown path is answered as not found,
  // not as a wrong method.
  if (ex.request.path != "/") {
    writeNotFound(ex.reply);
    co_return;
  }
  if (!requireMethod(ex, "GET")) co_return;
  std::string out;
  JsonWriter(out).begin_object().member("service", "ruk-kiosk").member("version", version_).end_object();
  writeJSON(ex.reply, 200, std::move(out));
}

}  // namespace ruk::server
