// libmosquitto through dlopen: a table of its functions, filled once.

#include "internal/kiosk/mqtt_library.hpp"

#include <dlfcn.h>

#include <mutex>

namespace ruk::kiosk {

namespace {

constexpr const char* soname = "libmosquitto.so.1";

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  return out != nullptr;
}

Result<MqttLibrary> open() {
  void* h = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!h) return fail(std::string("loading ") + soname + ": " + ::dlerror());
  MqttLibrary lib{};
  struct Entry {
    const char* name;
    bool ok;
  };
  const Entry entries[] = {
      {"mosquitto_lib_init", bind(h, "mosquitto_lib_init", lib.lib_init)},
      {"mosquitto_new", bind(h, "mosquitto_new", lib.create)},
      {"mosquitto_destroy", bind(h, "mosquitto_destroy", lib.destroy)},
      {"mosquitto_threaded_set", bind(h, "mosquitto_threaded_set", lib.threaded_set)},
      {"mosquitto_username_pw_set", bind(h, "mosquitto_username_pw_set", lib.username_pw_set)},
      {"mosquitto_will_set", bind(h, "mosquitto_will_set", lib.will_set)},
      {"mosquitto_tls_set", bind(h, "mosquitto_tls_set", lib.tls_set)},
      {"mosquitto_int_option", bind(h, "mosquitto_int_option", lib.int_option)},
      {"mosquitto_connect", bind(h, "mosquitto_connect", lib.connect)},
      {"mosquitto_disconnect", bind(h, "mosquitto_disconnect", lib.disconnect)},
      {"mosquitto_loop", bind(h, "mosquitto_loop", lib.loop)},
      {"mosquitto_publish", bind(h, "mosquitto_publish", lib.publish)},
      {"mosquitto_subscribe", bind(h, "mosquitto_subscribe", lib.subscribe)},
      {"mosquitto_connect_callback_set", bind(h, "mosquitto_connect_callback_set", lib.connect_callback_set)},
      {"mosquitto_message_callback_set", bind(h, "mosquitto_message_callback_set", lib.message_callback_set)},
      {"mosquitto_strerror", bind(h, "mosquitto_strerror", lib.strerror)},
      {"mosquitto_connack_string", bind(h, "mosquitto_connack_string", lib.connack_string)},
  };
  for (const Entry& e : entries) {
    if (!e.ok) return fail(std::string(soname) + " lacks " + e.name);
  }
  if (int rc = lib.lib_init(); rc != MOSQ_ERR_SUCCESS) {
    return fail(std::string("initialising ") + soname + ": " + lib.strerror(rc));
  }
  return lib;
}

}  // namespace

Result<const MqttLibrary*> loadMqttLibrary() {
  static const Result<MqttLibrary> lib = open();
  if (!lib) return fail(lib.error());
  return &*lib;
}

}  // namespace ruk::kiosk
