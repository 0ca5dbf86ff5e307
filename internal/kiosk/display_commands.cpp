// Display commands: checked, turned into command objects and published to every
// open event stream.

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/display_commands.hpp"

namespace ruk::kiosk {

// Handlers for the display routes check the method, read the JSON body where one is needed, and
// pass it to a builder that returns either compact JSON or a refusal. The builders only read the
// config store, so nothing reaches the hub until publishOrRefuse sees a success. The info and
// refresh routes have nothing to validate and publish directly. Requests share no state here
// beyond the store and the hub.
bool isAllowedContentURL(std::string_view text) {
  std::string scheme = config::urlScheme(text);
  return scheme == "http" || scheme == "https";
}

bool isAllowedSoundURL(std::string_view text) { return config::isSoundURL(text); }

// An active id wins over the address: id "lobby" with another url yields only
// {"id":"lobby","type":"openContent"}, and the url is dropped without being checked.
Result<std::string> DisplayCommands::openCommand(const openRequest& req) const {
  std::string id = trimmed(req.ID);
  std::string url = trimmed(req.URL);
  if (id.empty() && url.empty()) return fail("id or url is required");
  std::string out;
  JsonWriter w(out);
  if (!id.empty()) {
    for (const config::Content& c : config::ActiveContents(store_.Get())) {
      if (c.ID == id) {
        w.begin_object().member("id", id).member("type", "openContent").end_object();
        return out;
      }
    }
  }
  // Reached when the id is empty or matches no active content. A disabled id with a url therefore
  // continues as an address command that still carries the id; without a url it is refused.
  if (url.empty()) return fail("content not found");
  if (!isAllowedContentURL(url)) return fail("url must be an absolute http/https URL");
  // The keys go out in alphabetical order, and the tests compare the exact text. A duration of -5
  // is sent as 0.
  w.begin_object()
      .member("durationSeconds", static_cast<std::int64_t>(req.DurationSeconds > 0 ? req.DurationSeconds : 0))
      .member("id", id)
      .member("name", trim_space(req.Name))
      .member("persist", req.Persist)
      .member("type", "openContent")
      .member("url", url)
      .end_object();
  return out;
}

Result<std::string> DisplayCommands::soundCommand(const soundRequest& req) const {
  std::string sound = trimmed(req.Sound);
  std::string url = trimmed(req.URL);
  // The configured sounds are consulted only when the request brings no address of its own, so a
  // given url overrides the key's.
  if (url.empty() && !sound.empty()) {
    config::Config cfg = store_.Get();
    // A stored but empty address counts as absent and falls back to the default sound.
    if (auto it = cfg.Sounds.find(sound); it != cfg.Sounds.end() && !it->second.empty()) {
      url = it->second;
    } else {
      config::Sounds defaults = config::DefaultSounds();
      // A key found in neither map leaves url empty; "boo" then goes out as
      // {"sound":"boo","type":"sound"}.
      if (auto d = defaults.find(sound); d != defaults.end()) url = d->second;
    }
  }
  if (sound.empty() && url.empty()) return fail("sound or url is required");
  // Covers looked-up addresses as well as requested ones.
  if (!url.empty() && !isAllowedSoundURL(url)) {
    return fail("sound url must be an absolute http/https URL or a /kiosk/assets/ path");
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  if (!sound.empty()) w.member("sound", sound);
  w.member("type", "sound");
  if (!url.empty()) w.member("url", url);
  w.end_object();
  return out;
}

namespace {

void writeOK(http::Reply& reply) { http::writeJSON(reply, 200, R"({"status":"ok"})"); }

}  // namespace

void DisplayCommands::registerRoutes(http::Router& router) {
  // The handlers capture this, so the object must outlive the router's use of them.
  auto bind = [this](asio::awaitable<void> (DisplayCommands::*h)(http::Exchange&)) {
    return [this, h](http::Exchange& ex) { return (this->*h)(ex); };
  };
  router.handle("/api/display/info", bind(&DisplayCommands::handleDisplayInfo));
  router.handle("/api/display/open", bind(&DisplayCommands::handleDisplayOpen));
  router.handle("/api/display/refresh", bind(&DisplayCommands::handleDisplayRefresh));
  router.handle("/api/display/victory", bind(&DisplayCommands::handleDisplayVictory));
  router.handle("/api/display/sound", bind(&DisplayCommands::handleDisplaySound));
}

// Publishes a built command and answers ok, or answers the refusal.
void DisplayCommands::publishOrRefuse(http::Exchange& ex, Result<std::string> cmd) {
  if (!cmd) {
    http::writeError(ex.reply, 400, cmd.error().text());
    return;
  }
  hub_.publishCommandJSON(std::move(*cmd));
  writeOK(ex.reply);
}


asio::awaitable<void> DisplayCommands::handleDisplayInfo(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  hub_.publishCommand("info");
  writeOK(ex.reply);
}

asio::awaitable<void> DisplayCommands::handleDisplayRefresh(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  hub_.publishCommand("refresh");
  writeOK(ex.reply);
}

asio::awaitable<void> DisplayCommands::handleDisplayOpen(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  openRequest req;
  // The entries point into req, so parsing fills it in place and absent members keep their
  // defaults: "{}" parses, then openCommand refuses it.
  const config::BodyField fields[] = {
      {"id", &req.ID},
      {"name", &req.Name},
      {"url", &req.URL},
      {"durationSeconds", &req.DurationSeconds},
      {"persist", &req.Persist},
  };
  if (!config::readBodyFields(ex.request.body, fields)) {
    http::writeError(ex.reply, 400, "invalid JSON");
    co_return;
  }
  publishOrRefuse(ex, openCommand(req));
}

asio::awaitable<void> DisplayCommands::handleDisplayVictory(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  // Passing the key with an empty url sends it through the normal lookup, so a configured victory
  // sound replaces the default.
  publishOrRefuse(ex, soundCommand(soundRequest{"victory", ""}));
}

asio::awaitable<void> DisplayCommands::handleDisplaySound(http::Exchange& ex) {
  if (!http::requireMethod(ex, "POST")) co_return;
  soundRequest req;
  const config::BodyField fields[] = {{"sound", &req.Sound}, {"url", &req.URL}};
  if (!config::readBodyFields(ex.request.body, fields)) {
    http::writeError(ex.reply, 400, "invalid JSON");
    co_return;
  }
  publishOrRefuse(ex, soundCommand(req));
}

}  // namespace ruk::kiosk
