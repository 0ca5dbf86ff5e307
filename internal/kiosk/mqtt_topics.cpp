// The fleet bridge's pure parts: address, password file, topics, result message.

#include "internal/kiosk/mqtt_topics.hpp"

#include <boost/json/parse.hpp>

#include <charconv>
#include <fstream>

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"

namespace ruk::kiosk {

namespace {

// The command names and the route each one is served by.
struct CommandRoute {
  std::string_view name;
  std::string_view path;
};
// Searched by classifyMqttTopic with the last topic level. A name that is not listed here becomes
// an unknownCommand.
constexpr CommandRoute commandRoutes[] = {
    {"info", "/api/display/info"},       {"refresh", "/api/display/refresh"}, {"victory", "/api/display/victory"},
    {"open", "/api/display/open"},       {"sound", "/api/display/sound"},     {"update", "/api/update"},
};

}  // namespace

Result<MqttAddress> parseMqttURL(std::string_view url) {
  MqttAddress a;
  std::string_view rest;
  if (url.starts_with("mqtt://")) {
    rest = url.substr(7);
    a.port = 1883;
  } else if (url.starts_with("mqtts://")) {
    rest = url.substr(8);
    a.tls = true;
    a.port = 8883;
  } else {
    return fail("mqtt url must start with mqtt:// or mqtts://");
  }
  // One final slash is tolerated; a second one is refused by the next check.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // Refuses paths, queries and fragments, and also user:password@ in front of the host.
  if (rest.find_first_of("/?#@") != std::string_view::npos) return fail("mqtt url must be mqtt://host:port");
  std::string_view host = rest;
  if (rest.starts_with("[")) {  // [IPv6]:port
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail("mqtt url has an unclosed [");
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return fail("mqtt url must be mqtt://host:port");
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest.remove_prefix(colon);
  } else {
    rest = {};
  }
  if (!rest.empty()) {
    // Skips the colon, which both branches above leave in place.
    std::string_view digits = rest.substr(1);
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is not part of a number, so "12x" yields 12
    // with end short of the text and is refused. An empty port, an overflowing one, 0 and 65536
    // fail here as well.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) {
      return fail("mqtt url has an invalid port");
    }
    a.port = port;
  }
  if (host.empty()) return fail("mqtt url has no host");
  a.host = std::string(host);
  return a;
}

// Order and duplicates are kept. " north , ,lobby," gives north and lobby: the blank entry and the
// empty one after the last comma are dropped.
std::vector<std::string> parseMqttGroups(std::string_view csv) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = csv.find(',');
    // Without a comma the count is npos, which takes all that is left as the last entry.
    std::string_view item = trim_space(csv.substr(0, comma));
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    csv.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::string> readMqttPasswordFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error::from_errno("open", path, errno));
  std::string line;
  std::getline(in, line);
  // An empty file sets the stream's fail bit but not its bad bit, so it gives an empty password
  // rather than an error.
  if (in.bad()) return fail(Error::from_errno("read", path, errno));
  // getline removes the line feed only; this drops the carriage return of a CRLF file. Other
  // blanks belong to the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

std::string MqttTopics::own(std::string_view rest) const {
  std::string t;
  t.append(prefix).append("/").append(kiosk).append("/").append(rest);
  return t;
}

std::vector<std::string> MqttTopics::subscriptions() const {
  // The + wildcard matches exactly one level, so the results published on cmd/NAME/result do not
  // come back as commands.
  std::vector<std::string> out{own("config/set"), own("cmd/+")};
  for (const std::string& g : groups) {
    std::string base = prefix;
    base.append("/group/").append(g).append("/");
    out.push_back(base + "config/set");
    out.push_back(base + "cmd/+");
  }
  out.push_back(prefix + "/all/config/set");
  out.push_back(prefix + "/all/cmd/+");
  return out;
}

// Peels the topic from the left: prefix, scope, then the request. Any mismatch returns a target
// whose kind is still none.
MqttTarget classifyMqttTopic(const MqttTopics& topics, std::string_view topic) {
  MqttTarget t;
  // The slash check makes the prefix match a whole level: with prefix "fleet",
  // "fleetx/k1/cmd/refresh" is not ours.
  if (!topic.starts_with(topics.prefix) || topic.substr(topics.prefix.size(), 1) != "/") return t;
  std::string_view rest = topic.substr(topics.prefix.size() + 1);
  // The scope: the kiosk itself, one of its groups, or the whole fleet.
  auto take = [&rest](std::string_view level) {
    // Returns before touching rest when the level does not match, so the next scope can be tried
    // on the same text.
    if (!rest.starts_with(level) || rest.substr(level.size(), 1) != "/") return false;
    rest.remove_prefix(level.size() + 1);
    return true;
  };
  bool inScope = take(topics.kiosk) || take("all");
  if (!inScope && take("group")) {
    for (const std::string& g : topics.groups) {
      if (take(g)) {
        inScope = true;
        break;
      }
    }
  }
  if (!inScope) return t;
  if (rest == "config/set") {
    t.kind = MqttTarget::Kind::configSet;
    t.method = "PUT";
    t.path = "/api/config";
    // Built from the kiosk's own topics even for group and fleet requests, so each kiosk answers
    // under its own id.
    t.resultTopic = topics.own("config/set/result");
    return t;
  }
  // Position 4 is just past "cmd/"; a further slash there, as in cmd/refresh/result, means the
  // topic is not a command.
  if (!rest.starts_with("cmd/") || rest.find('/', 4) != std::string_view::npos) return t;
  t.name = std::string(rest.substr(4));
  t.resultTopic = topics.own("cmd/" + t.name + "/result");
  // Stands unless the table has the name. The result topic is already set, so an unknown command
  // can be answered too, while method and path stay empty.
  t.kind = MqttTarget::Kind::unknownCommand;
  for (const CommandRoute& c : commandRoutes) {
    if (c.name == t.name) {
      t.kind = MqttTarget::Kind::command;
      t.method = "POST";
      t.path = std::string(c.path);
    }
  }
  return t;
}

std::string mqttResultJSON(int status, std::string_view replyBody) {
  if (replyBody.ends_with('\n')) replyBody.remove_suffix(1);
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("status", status).key("body");
  boost::system::error_code ec;
  (void)boost::json::parse(replyBody, ec);
  // The parse above serves only as a syntax check. Plain text, or an empty reply, fails it and is
  // written as an escaped JSON string.
  if (ec) {
    w.string(replyBody);
  } else {
    // Copies the reply's own text instead of serialising it again, so member order and number
    // formatting stay as the route wrote them.
    w.raw(replyBody);
  }
  w.end_object();
  return out;
}

}  // namespace ruk::kiosk
