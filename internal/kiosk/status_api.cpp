/*
 * Answers a status request by asking the watchdog, the screen and the update API for their state
 * at that moment and writing it as one JSON object; no reply is kept between requests. The three
 * are held by reference and must outlive it.
 */
#include "internal/kiosk/status_api.hpp"

#include "internal/common/json_writer.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/display_watchdog.hpp"
#include "internal/kiosk/screen.hpp"
#include "internal/kiosk/update_api.hpp"

namespace ruk::kiosk {

void StatusAPI::registerRoutes(http::Router& router) {
  router.handle("/api/status", [this](http::Exchange& ex) { return handleStatus(ex); });
}

asio::awaitable<void> StatusAPI::handleStatus(http::Exchange& ex) {
  if (http::requireMethod(ex, "GET")) http::writeJSON(ex.reply, 200, render());
  co_return;
}

std::string StatusAPI::render() const {
  // The steady clock ignores changes to the system time; the cast drops fractions, so 59.9 s gives
  // 59.
  auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  DisplayWatchdog::Snapshot d = watchdog_.snapshot();
  std::string out;
  JsonWriter w(out);
  w.begin_object()
      .member("version", version_)
      .member("uptimeSeconds", static_cast<std::int64_t>(uptime.count()))
      .key("display")
      .begin_object()
      .member("state", displayStateName(d.state))
      .key("lastHeartbeatSecondsAgo");
  // The key is already written, so exactly one value must follow: null when the snapshot has no
  // heartbeat time.
  if (d.lastHeartbeatSecondsAgo) {
    w.integer(*d.lastHeartbeatSecondsAgo);
  } else {
    w.null();
  }
  w.member("showing", d.showing)
      .member("restarts", static_cast<std::int64_t>(d.restarts))
      .end_object()
      .key("screen")
      .raw(ScreenControl::stateJSON(screen_.state()))
      .key("update")
      .raw(update_.stateJSON())
      .end_object();
  return out;
}

}  // namespace ruk::kiosk
