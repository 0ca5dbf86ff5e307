#pragma once
// libmosquitto, opened with dlopen when the fleet bridge starts: a service without
// -mqtt-url never maps the library nor the TLS stack it brings. Only the bridge's own
// source includes this header.

#include <mosquitto.h>

#include "internal/common/error.hpp"

namespace ruk::kiosk {

// The functions the bridge calls, with the declarations of <mosquitto.h>.
struct MqttLibrary {
  decltype(&::mosquitto_lib_init) lib_init;
  decltype(&::mosquitto_new) create;
  decltype(&::mosquitto_destroy) destroy;
  decltype(&::mosquitto_threaded_set) threaded_set;
  decltype(&::mosquitto_username_pw_set) username_pw_set;
  decltype(&::mosquitto_will_set) will_set;
  decltype(&::mosquitto_tls_set) tls_set;
  decltype(&::mosquitto_int_option) int_option;
  decltype(&::mosquitto_connect) connect;
  decltype(&::mosquitto_disconnect) disconnect;
  decltype(&::mosquitto_loop) loop;
  decltype(&::mosquitto_publish) publish;
  decltype(&::mosquitto_subscribe) subscribe;
  decltype(&::mosquitto_connect_callback_set) connect_callback_set;
  decltype(&::mosquitto_message_callback_set) message_callback_set;
  decltype(&::mosquitto_strerror) strerror;
  decltype(&::mosquitto_connack_string) connack_string;
};

// Opens the library once per process (later calls return the same table) and
// initialises it; it stays loaded until the process ends.
Result<const MqttLibrary*> loadMqttLibrary();

}  // namespace ruk::kiosk
