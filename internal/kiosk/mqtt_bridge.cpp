// The fleet bridge: presence, information and configuration on the broker; saves and
// commands from it served by the HTTP routes.

#include "internal/kiosk/mqtt_bridge.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "internal/common/json_writer.hpp"
#include "internal/common/log.hpp"
#include "internal/kiosk/events.hpp"
#include "internal/kiosk/mqtt_library.hpp"
#include "internal/kiosk/mqtt_topics.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int qos = 1;
constexpr auto firstRetry = 1s;
constexpr auto longestRetry = 300s;
constexpr auto infoCheck = 30s;     // how often the information is looked at for changes
constexpr auto infoRepeat = 300s;   // republished at least this often
constexpr auto stopWait = 3s;

// A request made inside the process: no connection, no streaming.
class LocalExchange final : public http::Exchange {
 public:
  bool can_stream() const override { return false; }
  asio::awaitable<bool> start_stream() override { co_return false; }
  asio::awaitable<bool> write_part(std::string_view) override { co_return false; }
};

}  // namespace

struct MqttBridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(const MqttLibrary& l, asio::any_io_executor ex, const config::Store& s, http::Handler h)
      : lib(l), loop(std::move(ex)), store(s), local(std::move(h)), infoTimer(loop) {}

  const MqttLibrary& lib;
  asio::any_io_executor loop;
  const config::Store& store;
  http::Handler local;
  MqttAddress address;
  std::string prefix;
  std::vector<std::string> groups;
  std::chrono::seconds keepAlive{60}, maxJitter{30};
  mosquitto* client = nullptr;
  std::thread net;

  // Shared by the event loop and the network thread.
  std::mutex mu;
  std::condition_variable cv;
  std::string kiosk;      // the kioskId the topics are named by
  bool stopping = false;  // Stop() was called
  bool rekey = false;     // the kioskId changed: connect again under the new one
  bool netDone = false;
  bool leftRunning = false;  // the network thread did not end in time and was let go
  std::atomic<bool> connected{false};

  // Network thread only.
  std::string refusal;  // why the broker refused the connection, from its answer

  // Event loop only.
  std::set<std::string> appliedRetained;  // topic, NUL, payload of each retained save applied
  std::string lastInfo;
  std::chrono::steady_clock::time_point lastInfoAt;
  asio::steady_timer infoTimer;

  MqttTopics topics() {
    std::lock_guard lock(mu);
    return {prefix, kiosk, groups};
  }

  void publish(const std::string& topic, std::string_view payload, bool retain) {
    lib.publish(client, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos, retain);
  }

  // ---- Network thread.

  void run() {
    std::mt19937 random(std::random_device{}());
    auto retry = firstRetry;
    while (true) {
      MqttTopics t = topics();
      {
        std::lock_guard lock(mu);
        if (stopping) break;
        rekey = false;
      }
      lib.will_set(client, t.status().c_str(), 7, "offline", qos, true);
      refusal.clear();
      int rc = lib.connect(client, address.host.c_str(), address.port, static_cast<int>(keepAlive.count()));
      int err = rc == MOSQ_ERR_ERRNO ? errno : 0;
      // Wakes when a packet arrives or the event loop queues one, and in time for the
      // keep-alive ping.
      const int wait = static_cast<int>(std::min<std::int64_t>(keepAlive.count() * 500, 30000));
      if (rc == MOSQ_ERR_SUCCESS) {
        while (rc == MOSQ_ERR_SUCCESS) rc = lib.loop(client, wait, 1);
        err = rc == MOSQ_ERR_ERRNO ? errno : 0;
      }
      bool wasConnected = connected.exchange(false);

      std::unique_lock lock(mu);
      std::string reason = stopping ? "stopped"
                           : rekey  ? "kioskId changed"
                           : !refusal.empty() ? refusal
                           : rc == MOSQ_ERR_ERRNO ? errno_text(err)
                                                  : lib.strerror(rc);
      log_line("mqtt disconnected: " + reason);
      if (stopping) break;
      if (rekey) continue;
      if (wasConnected) retry = firstRetry;
      // Jitter spreads a fleet's returns after a broker restart.
      std::uniform_int_distribution<std::int64_t> jitter(0, std::chrono::milliseconds(maxJitter).count());
      auto delay = std::chrono::milliseconds(retry) + std::chrono::milliseconds(jitter(random));
      cv.wait_for(lock, delay, [this] { return stopping || rekey; });
      retry = std::min<std::chrono::seconds>(retry * 2, longestRetry);
    }
    std::lock_guard lock(mu);
    netDone = true;
    cv.notify_all();
  }

  static void onConnect(mosquitto*, void* obj, int rc) {
    auto* self = static_cast<Impl*>(obj);
    if (rc != 0) {
      self->refusal = self->lib.connack_string(rc);
      return;
    }
    self->connected = true;
    log_line("mqtt connected to " + self->address.host + ":" + std::to_string(self->address.port));
    MqttTopics t = self->topics();
    self->publish(t.status(), "online", true);
    for (const std::string& s : t.subscriptions()) {
      // A kioskId or group with "+", "#" or "/" cannot name a topic level.
      if (int src = self->lib.subscribe(self->client, nullptr, s.c_str(), qos); src != MOSQ_ERR_SUCCESS) {
        log_line("mqtt could not subscribe to " + s + ": " + self->lib.strerror(src));
      }
    }
    asio::post(self->loop, [self = self->shared_from_this()] { self->connectedOnLoop(); });
  }

  static void onMessage(mosquitto*, void* obj, const mosquitto_message* m) {
    auto* self = static_cast<Impl*>(obj);
    std::string topic(m->topic ? m->topic : "");
    std::string payload(static_cast<const char*>(m->payload), static_cast<std::size_t>(m->payloadlen));
    asio::post(self->loop, [self = self->shared_from_this(), topic = std::move(topic),
                            payload = std::move(payload), retained = m->retain]() mutable {
      self->received(topic, std::move(payload), retained);
    });
  }

  // ---- Event loop.

  void connectedOnLoop() {
    if (!connected) return;
    publish(topics().config(), mustJSON(store.Get()), true);
    spawnInfo(true);
  }

  void received(const std::string& topic, std::string payload, bool retained) {
    MqttTarget target = classifyMqttTopic(topics(), topic);
    switch (target.kind) {
      case MqttTarget::Kind::none:
        return;
      case MqttTarget::Kind::unknownCommand:
        log_line("mqtt rejected message on " + topic + ": unknown command " + target.name);
        return;
      case MqttTarget::Kind::command:
        // A retained command would run again on every reconnect of every kiosk.
        if (retained) {
          log_line("mqtt rejected message on " + topic + ": commands are never retained");
          return;
        }
        if (payload.empty()) payload = "{}";
        break;
      case MqttTarget::Kind::configSet:
        // An empty message clears a retained desired state; there is nothing to apply.
        if (payload.empty()) {
          log_line("mqtt rejected message on " + topic + ": empty configuration");
          return;
        }
        // The desired state is applied once, not again at each reconnect.
        if (retained && !appliedRetained.insert(topic + '\0' + payload).second) return;
        break;
    }
    asio::co_spawn(loop, serve(shared_from_this(), std::move(target), std::move(payload)), asio::detached);
  }

  // Serves the message's request through the routes and publishes the reply.
  static asio::awaitable<void> serve(std::shared_ptr<Impl> self, MqttTarget target, std::string body) {
    LocalExchange ex;
    ex.request.method = target.method;
    ex.request.target = target.path;
    ex.request.path = target.path;
    ex.request.raw_path = target.path;
    ex.request.headers.set("Content-Type", "application/json");
    ex.request.body = std::move(body);
    co_await self->local(ex);
    self->publish(target.resultTopic, mqttResultJSON(ex.reply.status, ex.reply.body.view()), false);
  }

  // The body of a GET through the routes when it answers 200, else empty.
  static asio::awaitable<std::string> get(std::shared_ptr<Impl> self, std::string path) {
    LocalExchange ex;
    ex.request.method = "GET";
    ex.request.target = path;
    ex.request.path = path;
    ex.request.raw_path = path;
    co_await self->local(ex);
    co_return ex.reply.status == 200 ? std::string(ex.reply.body.view()) : std::string();
  }

  // {"version","IPAddress","AdminURL"} from the bootstrap route, and the "display" object
  // of GET /api/status where that route exists.
  static asio::awaitable<std::string> infoJSON(std::shared_ptr<Impl> self) {
    std::string bootstrap = co_await get(self, "/api/bootstrap");
    std::string status = co_await get(self, "/api/status");
    boost::system::error_code ec;
    boost::json::value b = boost::json::parse(bootstrap, ec);
    auto text = [&b](std::string_view key) -> std::string_view {
      const boost::json::object* o = b.if_object();
      const boost::json::value* v = o ? o->if_contains(key) : nullptr;
      return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
    };
    std::string out;
    JsonWriter w(out);
    w.begin_object()
        .member("version", text("Version"))
        .member("IPAddress", text("IPAddress"))
        .member("AdminURL", text("AdminURL"));
    if (!status.empty()) {
      boost::json::value s = boost::json::parse(status, ec);
      const boost::json::object* o = ec ? nullptr : s.if_object();
      if (const boost::json::value* display = o ? o->if_contains("display") : nullptr) {
        w.key("display").raw(boost::json::serialize(*display));
      }
    }
    w.end_object();
    co_return out;
  }

  // Publishes the information when it changed, when it is due again, or when forced.
  static asio::awaitable<void> refreshInfo(std::shared_ptr<Impl> self, bool force) {
    std::string info = co_await infoJSON(self);
    auto now = std::chrono::steady_clock::now();
    if (!self->connected) co_return;
    if (!force && info == self->lastInfo && now - self->lastInfoAt < infoRepeat) co_return;
    self->publish(self->topics().info(), info, true);
    self->lastInfo = std::move(info);
    self->lastInfoAt = now;
  }

  void spawnInfo(bool force) { asio::co_spawn(loop, refreshInfo(shared_from_this(), force), asio::detached); }

  static asio::awaitable<void> watchInfo(std::shared_ptr<Impl> self) {
    while (true) {
      self->infoTimer.expires_after(infoCheck);
      auto [ec] = co_await self->infoTimer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (self->connected) co_await refreshInfo(self, false);
    }
  }

  void configSaved() {
    std::string now = store.Get().KioskID;
    MqttTopics old = topics();
    if (now == old.kiosk) {
      if (!connected) return;
      publish(old.config(), mustJSON(store.Get()), true);
      spawnInfo(false);
      return;
    }
    // Leave the old name clean: offline, and no information or configuration under it.
    // The new connection announces itself under the new name.
    if (connected) {
      publish(old.status(), "offline", true);
      publish(old.info(), "", true);
      publish(old.config(), "", true);
    }
    {
      std::lock_guard lock(mu);
      kiosk = std::move(now);
      rekey = true;
    }
    cv.notify_all();
    lib.disconnect(client);
  }

  void stop() {
    infoTimer.cancel();
    if (!net.joinable()) {
      stopping = true;
      return;
    }
    if (connected) publish(topics().status(), "offline", true);
    std::unique_lock lock(mu);
    stopping = true;
    cv.notify_all();
    lib.disconnect(client);
    if (cv.wait_for(lock, stopWait, [this] { return netDone; })) {
      lock.unlock();
      if (net.joinable()) net.join();
    } else {
      net.detach();  // stuck in a connect; the process is ending
      leftRunning = true;
    }
  }
};

MqttBridge::MqttBridge(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MqttBridge::~MqttBridge() {
  if (!impl_) return;
  Stop();
  if (!impl_->leftRunning && impl_->client) impl_->lib.destroy(impl_->client);
}

Result<std::unique_ptr<MqttBridge>> MqttBridge::Start(asio::any_io_executor loop, const config::Store& store,
                                                     http::Handler local, const MqttOptions& options) {
  auto address = parseMqttURL(options.url);
  if (!address) return fail(address.error());
  if (options.certFile.empty() != options.keyFile.empty()) {
    return fail("-mqtt-cert-file and -mqtt-key-file go together");
  }
  std::string password;
  if (!options.passwordFile.empty()) {
    if (options.username.empty()) return fail("-mqtt-password-file needs -mqtt-username");
    auto read = readMqttPasswordFile(options.passwordFile);
    if (!read) return fail(Error::wrap("mqtt password file", read.error()));
    password = std::move(*read);
  }
  if (options.prefix.empty()) return fail("-mqtt-prefix must not be empty");

  auto lib = loadMqttLibrary();
  if (!lib) return fail(lib.error());
  auto impl = std::make_shared<Impl>(**lib, loop, store, std::move(local));
  impl->address = std::move(*address);
  impl->prefix = options.prefix;
  impl->groups = parseMqttGroups(options.groups);
  impl->keepAlive = options.keepAlive;
  impl->maxJitter = options.maxJitter;
  impl->kiosk = store.Get().KioskID;

  const MqttLibrary& l = **lib;
  // A fresh session with an identifier of the library's choosing: two processes that
  // share a kioskId by mistake do not throw each other off the broker.
  impl->client = l.create(nullptr, true, impl.get());
  if (!impl->client) return fail("mqtt: could not create a client");
  auto bridge = std::unique_ptr<MqttBridge>(new MqttBridge(impl));
  l.threaded_set(impl->client, true);
  l.connect_callback_set(impl->client, &Impl::onConnect);
  l.message_callback_set(impl->client, &Impl::onMessage);
  if (!options.username.empty()) {
    l.username_pw_set(impl->client, options.username.c_str(), password.empty() ? nullptr : password.c_str());
    if (!impl->address.tls && !password.empty()) {
      log_line("mqtt warning: the password travels in the clear over mqtt://, use mqtts://");
    }
  }
  if (impl->address.tls) {
    auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
    if (options.caFile.empty()) l.int_option(impl->client, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
    int rc = options.caFile.empty()
                 ? l.tls_set(impl->client, nullptr, "/etc/ssl/certs", opt(options.certFile), opt(options.keyFile), nullptr)
                 : l.tls_set(impl->client, options.caFile.c_str(), nullptr, opt(options.certFile),
                             opt(options.keyFile), nullptr);
    if (rc != MOSQ_ERR_SUCCESS) return fail(std::string("mqtt tls settings: ") + l.strerror(rc));
  }
  impl->net = std::thread([impl] { impl->run(); });
  asio::co_spawn(loop, Impl::watchInfo(impl), asio::detached);
  return bridge;
}

void MqttBridge::ConfigSaved() { impl_->configSaved(); }

void MqttBridge::Stop() {
  if (impl_->stopping) return;
  impl_->stop();
}

}  // namespace ruk::kiosk
