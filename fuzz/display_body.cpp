// The request bodies of the display commands, through the real routes: the body is
// posted to /api/display/open and /api/display/sound while an event stream listens.
//
// Properties (none of them may throw):
// - a body the field reader refuses is answered 400 "invalid JSON" and publishes nothing;
// - a body it reads gives exactly the reply and event of openCommand / soundCommand on the
//   fields read: 200 and one command event carrying that command, or 400 with the
//   refusal and no event;
// - a published command is a JSON object of its type whose address, if any, passes the
//   address test of that command;
// - reading the body as a whole JSON text, when that succeeds, gives the same fields as
//   reading its first value.

#include <boost/json/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "fuzz/fake_exchange.hpp"
#include "fuzz/temp_dir.hpp"
#include "internal/config/body.hpp"
#include "internal/config/config.hpp"
#include "internal/http/reply.hpp"
#include "internal/kiosk/server.hpp"

namespace {

using namespace ruk;
using ruk::fuzz::require;
using ruk::fuzz::shown;
namespace asio = boost::asio;

struct World {
  std::unique_ptr<config::Store> store;
  std::unique_ptr<kiosk::Server> server;
  http::Handler routes;
};

// A store in a temporary directory holding two contents (one enabled) and a sound of
// its own beside the defaults.
World& world() {
  static World* w = [] {
    auto* w = new World;
    std::string dir = ruk::fuzz::temp_dir("display");
    w->store = std::make_unique<config::Store>(dir + "/config.json");
    auto loaded = w->store->LoadOrCreate();
    require(loaded.has_value(), "cannot create the configuration");
    config::Config c = *loaded;
    c.Contents = {{"lobby", "Lobby", "https://example.com/lobby", 30, true, false},
                  {"hidden", "Hidden", "https://example.com/hidden", 0, false, false}};
    c.Sounds["bell"] = "https://example.com/bell.wav";
    require(w->store->Save(c).has_value(), "cannot save the configuration");
    w->server = kiosk::Server::New(*w->store, "fuzz");
    auto routes = w->server->Routes();
    require(routes.has_value(), "no routes");
    w->routes = std::move(*routes);
    return w;
  }();
  return *w;
}

struct Outcome {
  int status = 0;
  std::string reply;
  std::vector<std::string> events;  // published after the stream's first event
};

Outcome post(std::string_view path, std::string_view body) {
  World& w = world();
  asio::io_context io;
  ruk::fuzz::FakeExchange stream(true);
  ruk::fuzz::set_request(stream.request, "GET", "/api/events");
  ruk::fuzz::spawn(io, w.routes, stream);
  io.poll();
  require(stream.started && stream.parts.size() == 1 && stream.gone, "the event stream did not start");

  ruk::fuzz::FakeExchange cmd;
  ruk::fuzz::set_request(cmd.request, "POST", std::string(path), std::string(body));
  ruk::fuzz::spawn(io, w.routes, cmd);
  io.poll();

  Outcome out{cmd.reply.status, std::string(cmd.reply.body.view()), {}};
  out.events.assign(stream.parts.begin() + 1, stream.parts.end());
  stream.gone();
  io.poll();
  require(io.stopped(), "the event stream did not end when its client left");
  return out;
}

std::string event_of(std::string_view data) { return "event: command\ndata: " + std::string(data) + "\n\n"; }

std::string error_reply(std::string_view text) {
  http::Reply r;
  http::writeError(r, 400, text);
  return std::string(r.body.view());
}

template <class Req>
void check(std::string_view path, std::string_view body, Req& req, std::span<const config::BodyField> fields,
           Result<std::string> (kiosk::DisplayCommands::*make)(const Req&) const, std::string_view type,
           bool (*allowed)(std::string_view)) {
  const std::string s = std::string(path) + " " + shown(body);
  Status read = config::readBodyFields(body, fields);
  const Req first = req;
  Outcome out = post(path, body);
  req = Req{};
  Status whole = config::readJSONFields(body, fields, true);
  require(read || !whole, "the whole-text read accepted what the first-value read refused", s);
  if (!read) {
    require(out.status == 400 && out.reply == error_reply("invalid JSON"), "a refused body is not answered 400 invalid JSON", s);
    require(out.events.empty(), "a refused body published a command", s);
    return;
  }
  Result<std::string> cmd = (world().server->display().*make)(first);
  if (!cmd) {
    require(out.status == 400 && out.reply == error_reply(cmd.error().text()), "a refused command got another reply", s);
    require(out.events.empty(), "a refused command was published", s);
  } else {
    require(out.status == 200, "an accepted command was not answered 200", s);
    require(out.events.size() == 1 && out.events[0] == event_of(*cmd), "an accepted command was not published once as built", s);
    boost::system::error_code ec;
    auto v = boost::json::parse(*cmd, ec);
    require(!ec && v.is_object(), "a command is not a JSON object", shown(*cmd));
    const auto& o = v.get_object();
    require(o.contains("type") && o.at("type") == boost::json::value(std::string(type)), "a command of the wrong type", shown(*cmd));
    if (const auto* url = o.if_contains("url")) {
      require(url->is_string() && allowed(url->get_string()), "a command carries an address its test refuses", shown(*cmd));
    }
  }

  // The whole-text form reads the same fields when it reads at all: both give the
  // same command or the same refusal.
  if (whole) {
    Result<std::string> again = (world().server->display().*make)(req);
    bool same = again.has_value() == cmd.has_value() && (cmd ? *again == *cmd : again.error().text() == cmd.error().text());
    require(same, "the whole-text read gives other fields than the first-value read", s);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  ruk::fuzz::no_throw("display commands", [&] {
    kiosk::openRequest open;
    const config::BodyField open_fields[] = {{"id", &open.ID},
                                             {"name", &open.Name},
                                             {"url", &open.URL},
                                             {"durationSeconds", &open.DurationSeconds},
                                             {"persist", &open.Persist}};
    check<kiosk::openRequest>("/api/display/open", body, open, open_fields, &kiosk::DisplayCommands::openCommand,
                               "openContent", kiosk::isAllowedContentURL);

    kiosk::soundRequest sound;
    const config::BodyField sound_fields[] = {{"sound", &sound.Sound}, {"url", &sound.URL}};
    check<kiosk::soundRequest>("/api/display/sound", body, sound, sound_fields, &kiosk::DisplayCommands::soundCommand,
                                "sound", kiosk::isAllowedSoundURL);
  });
  return 0;
}
