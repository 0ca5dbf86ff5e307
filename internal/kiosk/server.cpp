#include "internal/kiosk/server.hpp"

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/http/request_guards.hpp"
#include "internal/http/static_files.hpp"

namespace ruk::kiosk {

std::unique_ptr<Server> Server::New(config::Store& store, std::string version) {
  return std::make_unique<Server>(store, std::move(version));
}

void Server::SetAssetDir(std::string_view dir) { assetDir_ = trimmed(dir); }
void Server::SetChromiumArgsPath(std::string_view path) { chromiumArgsPath_ = trimmed(path); }

Result<http::Handler> Server::Routes() {
  auto ui_or = webUIFileServer();
  if (!ui_or) return fail(ui_or.error());
  http::Handler ui = std::move(*ui_or);
  auto router = std::make_shared<http::Router>();
  auto bind = [this](asio::awaitable<void> (Server::*h)(http::Exchange&)) {
    return [this, h](http::Exchange& ex) { return (this->*h)(ex); };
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
  router->handle("/kiosk/view", [this, ui](http::Exchange& ex) { return handleView(ui, ex); });
  router->handle("/kiosk/admin-qr.png", bind(&Server::handleAdminQR));
  router->handle("/icon.ico", serveFavicon(ui));
  router->handle("/favicon.ico", serveFavicon(ui));
  if (!assetDir_.empty()) router->handle("/kiosk/assets/", serveAssets(http::diskFileServer(assetDir_)));
  router->handle("/modules/", ui);
  router->handle("/kiosk/admin", serveAdmin(ui));
  router->handle("/kiosk/admin/", serveAdmin(ui));
  router->handle("/", bind(&Server::handleRoot));
  router_ = router;
  return http::Handler(http::withSecurityHeaders(
      http::withRequestGuards(allowedHosts_, [router](http::Exchange& ex) { return router->serve(ex); })));
}

asio::awaitable<void> Server::handleHealth(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  http::writeJSON(ex.reply, 200, R"({"status":"ok"})");
}

asio::awaitable<void> Server::handleVersion(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  http::writeJSON(ex.reply, 200, http::json_object1("version", version_));
}

asio::awaitable<void> Server::handleRoot(http::Exchange& ex) {
  if (ex.request.path != "/") {
    http::writeNotFound(ex.reply);
    co_return;
  }
  if (!http::requireMethod(ex, "GET")) co_return;
  std::string out;
  JsonWriter(out).begin_object().member("service", "ruk-kiosk").member("version", version_).end_object();
  http::writeJSON(ex.reply, 200, std::move(out));
}

}  // namespace ruk::kiosk
