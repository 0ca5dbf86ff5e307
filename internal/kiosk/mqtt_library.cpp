// libmosquitto loaded at run time: a table of its functions, filled once.

#include "internal/kiosk/mqtt_library.hpp"

#include <string>

#include "internal/platform/dynlib.hpp"

namespace ruk::kiosk {

namespace {

// Opens libmosquitto at run time, fills a table of function pointers by symbol name and
// initialises the library before handing the table out. A function-local static in loadMqttLibrary
// holds the outcome, so every caller shares one table or one error. The table and the library
// handle sit in the same object, which keeps the pointers usable.
constexpr const char* soname = "libmosquitto.so.1";

// The library stays loaded for the life of the process once the bridge has used it.
struct Loaded {
  platform::DynamicLibrary handle;
  MqttLibrary functions;
};

Result<Loaded> open() {
  auto h = platform::DynamicLibrary::open(soname);
  if (!h) return fail(h.error());
  MqttLibrary lib{};
  // Shared by all the binds below and tested once after the last, before any pointer in the table
  // is called.
  Status missing;
  h->bind(lib.lib_init, "mosquitto_lib_init", missing);
  h->bind(lib.create, "mosquitto_new", missing);
  h->bind(lib.destroy, "mosquitto_destroy", missing);
  h->bind(lib.threaded_set, "mosquitto_threaded_set", missing);
  h->bind(lib.username_pw_set, "mosquitto_username_pw_set", missing);
  h->bind(lib.will_set, "mosquitto_will_set", missing);
  h->bind(lib.tls_set, "mosquitto_tls_set", missing);
  h->bind(lib.int_option, "mosquitto_int_option", missing);
  h->bind(lib.connect, "mosquitto_connect", missing);
  h->bind(lib.disconnect, "mosquitto_disconnect", missing);
  h->bind(lib.loop, "mosquitto_loop", missing);
  h->bind(lib.publish, "mosquitto_publish", missing);
  h->bind(lib.subscribe, "mosquitto_subscribe", missing);
  h->bind(lib.connect_callback_set, "mosquitto_connect_callback_set", missing);
  h->bind(lib.message_callback_set, "mosquitto_message_callback_set", missing);
  h->bind(lib.strerror, "mosquitto_strerror", missing);
  h->bind(lib.connack_string, "mosquitto_connack_string", missing);
  if (!missing) return fail(missing.error());
  // Must run before the other library functions. strerror is already bound here, so a failure can
  // be reported in the library's own words.
  if (int rc = lib.lib_init(); rc != MOSQ_ERR_SUCCESS) {
    return fail(std::string("initialising ") + soname + ": " + lib.strerror(rc));
  }
  return Loaded{std::move(*h), lib};
}

}  // namespace

Result<const MqttLibrary*> loadMqttLibrary() {
  // Initialised on the first call, even with several threads calling at once. A failure is kept
  // too: later calls return the same error without trying again.
  static const Result<Loaded> lib = open();
  if (!lib) return fail(lib.error());
  return &lib->functions;
}

}  // namespace ruk::kiosk
