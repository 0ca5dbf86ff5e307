#pragma once
// The fleet bridge: the kiosk on an MQTT broker. It publishes its presence, information
// and configuration as retained messages, and serves configuration saves and commands
// received from the broker through the same routes as the HTTP API, answering each on a
// result topic. libmosquitto is loaded only when the bridge starts and runs its own
// network thread; everything it receives is handed to the event loop.

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"

namespace ruk::kiosk {

struct MqttOptions {
  std::string url;  // mqtt://host:port or mqtts://host:port
  std::string username;
  std::string passwordFile;
  std::string caFile;  // empty: the system's roots
  std::string certFile, keyFile;
  std::string prefix = "ruk-kiosk";
  std::string groups;  // comma-separated
  std::chrono::seconds keepAlive{60};
  std::chrono::seconds maxJitter{30};  // added at random to each reconnect delay
};

class MqttBridge {
 public:
  // Checks the options, loads the library and starts connecting. `local` serves the
  // requests the broker's messages stand for (the routes without the network guards).
  // The error says which option is wrong or why the library could not be loaded.
  static Result<std::unique_ptr<MqttBridge>> Start(boost::asio::any_io_executor loop, const config::Store& store,
                                                   http::Handler local, const MqttOptions& options);
  ~MqttBridge();
  MqttBridge(const MqttBridge&) = delete;
  MqttBridge& operator=(const MqttBridge&) = delete;

  // On the event loop, after every stored configuration: republishes it, and moves the
  // kiosk to its new topics when the kioskId changed.
  void ConfigSaved();
  // Publishes "offline", disconnects and waits a moment for the network thread.
  void Stop();

  struct Impl;

 private:
  explicit MqttBridge(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;  // shared with the work it hands to the event loop
};

}  // namespace ruk::kiosk
