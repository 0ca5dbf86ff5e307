#pragma once
// The fleet bridge's pure parts: the broker address, the password file, the topic
// names of one kiosk and what a received topic asks for, and the result message.

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::kiosk {

// mqtt://host[:port] (1883 unless given) or mqtts://host[:port] (8883).
struct MqttAddress {
  bool tls = false;
  std::string host;
  int port = 0;
};
Result<MqttAddress> parseMqttURL(std::string_view url);

// Comma-separated group names, blanks trimmed, empty entries dropped.
std::vector<std::string> parseMqttGroups(std::string_view csv);

// The password: the file's first line without its line break.
Result<std::string> readMqttPasswordFile(const std::string& path);

// The topics of the kiosk with id `kiosk` under `prefix`.
struct MqttTopics {
  std::string prefix;
  std::string kiosk;
  std::vector<std::string> groups;

  std::string own(std::string_view rest) const;  // PREFIX/K/rest
  std::string status() const { return own("status"); }
  std::string info() const { return own("info"); }
  std::string config() const { return own("config"); }
  // What the bridge subscribes to: the kiosk's, each group's and the fleet's
  // configuration and command topics.
  std::vector<std::string> subscriptions() const;
};

// What a received message asks for: an HTTP request the routes answer, with the topic
// its result goes to; a command name that does not exist; or nothing of ours.
struct MqttTarget {
  enum class Kind { none, configSet, command, unknownCommand };
  Kind kind = Kind::none;
  std::string method;  // "PUT" or "POST"
  std::string path;    // "/api/config", "/api/display/NAME", "/api/update"
  std::string resultTopic;
  std::string name;  // the command name, for commands
};
MqttTarget classifyMqttTopic(const MqttTopics& topics, std::string_view topic);

// {"status":STATUS,"body":BODY}: the reply's JSON as it is (its final line feed left
// out), or the reply text as a JSON string when it is not JSON.
std::string mqttResultJSON(int status, std::string_view replyBody);

}  // namespace ruk::kiosk
