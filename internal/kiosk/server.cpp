/*
 * Builds the kiosk's features around one event hub and turns their routes into a single handler.
 * The constructor links features that depend on each other through callbacks; Routes() then fills
 * the router and wraps it in the password check, the request guards and the security headers. A
 * network request passes serveCounted, those layers and the router, while LocalHandler enters at
 * the router. Settings must be in place before Routes(), because it reads them.
 */
#include "internal/kiosk/server.hpp"

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/http/reply.hpp"
#include "internal/http/request_guards.hpp"
#include "internal/http/router.hpp"

namespace ruk::kiosk {

// Members are built in the order the class declares them, not the order listed here. StatusAPI is
// therefore handed screen_ and update_ before they exist, which works because its constructor only
// binds the references.
Server::Server(config::Store& store, std::string version)
    : store_(store),
      version_(std::move(version)),
      events_(store, hub_),
      configAPI_(store, hub_),
      display_(store, hub_),
      watchdog_(hub_),
      status_(version_, watchdog_, screen_, update_),
      bootstrap_(store, version_),
      screen_(hub_),
      metrics_(version_, hub_, configAPI_, update_, watchdog_) {
  events_.SetStartCommand([this] { return screen_.streamStartCommand(); });
  metrics_.SetScreen(&screen_);
  // A dark screen's page may be throttled: no refreshes or restarts while it is off.
  screen_.subscribe([this](const ScreenControl::State& s) { watchdog_.SetScreenOn(s.on); });
  watchdog_.SetHeartbeatObserver([this] { trial_.Heartbeat(); });
}

// Reads updater_, so SetUpdater must have run first; a service name of only spaces counts as empty
// and gives the default unit.
void Server::StartUpdateTrial(boost::asio::any_io_executor ex, std::chrono::seconds confirmAfter) {
  std::string unit = trimmed(updater_.ServiceName);
  trial_.Start(std::move(ex), {.binaryPath = updater_.BinaryPath,
                               .version = version_,
                               .confirmAfter = confirmAfter,
                               .unit = unit.empty() ? std::string(updater::defaultServiceName) : unit});
}

std::unique_ptr<Server> Server::New(config::Store& store, std::string version) {
  return std::make_unique<Server>(store, std::move(version));
}

Server::~Server() = default;

Result<http::Handler> Server::Routes() {
  router_ = std::make_unique<http::Router>();
  http::Router& router = *router_;
  router.handle("/health", [this](http::Exchange& ex) { return handleHealth(ex); });
  router.handle("/api/version", [this](http::Exchange& ex) { return handleVersion(ex); });
  // "/" also takes paths no other pattern matches, so handleRoot has to answer those with 404.
  router.handle("/", [this](http::Exchange& ex) { return handleRoot(ex); });
  events_.registerRoutes(router);
  configAPI_.registerRoutes(router);
  display_.registerRoutes(router);
  watchdog_.registerRoutes(router);
  status_.registerRoutes(router);
  bootstrap_.registerRoutes(router);
  update_.registerRoutes(router);
  screen_.registerRoutes(router);
  web_ = std::make_unique<WebRoutes>(store_, bootstrap_, assetDir_);
  if (auto st = web_->registerRoutes(router); !st) return fail(st.error());
  metrics_.registerRoutes(router);  // last: its request table covers every route
  auth_ = std::make_unique<AdminAuth>(authOptions_);
  auth_->refresh();  // tells the log at start whether a password is set
  // The guards sit outside the password check, so a request they refuse never reaches it; the
  // header wrapper is outermost and covers refusals too.
  guarded_ = http::withSecurityHeaders(http::withRequestGuards(
      allowedHosts_, auth_->wrap([&router](http::Exchange& ex) { return router.serve(ex); })));
  return http::Handler([this](http::Exchange& ex) { return serveCounted(ex); });
}

http::Handler Server::LocalHandler() {
  return [this](http::Exchange& ex) { return router_->serve(ex); };
}

asio::awaitable<void> Server::serveCounted(http::Exchange& ex) {
  try {
    co_await guarded_(ex);
  } catch (...) {
    metrics_.countRequest(ex.route, 500);  // what the listener answers for a handler that throws
    throw;
  }
  metrics_.countRequest(ex.route, ex.reply.status);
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
  // The path goes first: POST /missing gets 404, not 405. The query is not part of the path, so
  // /?x=1 passes.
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
