// ruk-kiosk: version probe, flags, start-up, signals and graceful shutdown.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cmd/ruk-kiosk/admin_password.hpp"
#include "cmd/ruk-kiosk/flags.hpp"
#include "cmd/ruk-kiosk/launcher.hpp"
#include "internal/common/json_writer.hpp"
#include "internal/common/log.hpp"
#include "internal/platform/limits.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/process.hpp"
#include "internal/platform/service_notify.hpp"
#include "internal/config/config.hpp"
#include "internal/http/listener.hpp"
#include "internal/http/request_guards.hpp"
#include "internal/kiosk/mqtt_bridge.hpp"
#include "internal/kiosk/server.hpp"
#include "internal/updater/signature.hpp"
#include "internal/updater/updater.hpp"
#include "internal/webui/file_types.hpp"

namespace {

namespace asio = boost::asio;

// The one version string of the process: the probe prints it, the updater takes it as the current
// version, and the kiosk server is created with it.
constexpr std::string_view version = RUK_VERSION;
// Upper bound on the listener's shutdown after SIGINT or SIGTERM; when it runs out the process
// still ends.
constexpr auto shutdown_deadline = std::chrono::seconds(10);
constexpr auto update_check_deadline = std::chrono::seconds(120);
// updater_settings compares the flag's value with this text, so naming this same path on the
// command line counts as the default and the file may still be missing.
constexpr const char* default_update_public_keys = "/etc/ruk-kiosk/update-keys.pub";

// Writes by length and without a format string, so a percent sign in a flag value or usage text is
// printed as it is.
void write_stderr(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

int version_probe() {
  std::string out;
  ruk::JsonWriter(out).begin_object().member("version", version).end_object();
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// parse_flags hands out pointers to these fields, so the object must stay in place while parsing
// runs. The defaults that count are those registered there: update_confirm_seconds starts at 0
// here, but its flag's default is 60. Most fields are read once during start-up to configure the
// long-lived objects.
struct Options {
  std::string listen;
  std::string config;
  std::string asset_dir;
  std::string chromium_args_path;
  bool open_chromium = false;
  bool update_on_start = true;
  std::string update_asset_base;
  std::string update_public_keys;
  std::string allowed_hosts;
  std::string admin_password_file;
  std::string schedule;
  std::string screen_off_command;
  std::string screen_on_command;
  // The flags fill the text fields; keepAlive and maxJitter keep the defaults of their own type
  // unless start_fleet_bridge finds them in the environment.
  ruk::kiosk::MqttOptions mqtt;
  std::uint64_t display_watchdog = 0;
  std::uint64_t update_confirm_seconds = 0;
  std::uint64_t max_body_memory = 0;
  std::uint64_t max_connections_per_address = 0;
};

// Reads the flags into opt; an exit code when the process ends here (help, bad flags).
std::optional<int> parse_flags(int argc, char** argv, Options& opt) {
  // argv[0] may be read only when argc is above zero, hence the fixed name as a fallback.
  ruk::cli::FlagSet flags(argc > 0 ? argv[0] : "ruk-kiosk");
  flags.text("listen", &opt.listen, ":80", "Listening address for the kiosk service");
  flags.text("config", &opt.config, ruk::config::DefaultPath(), "Local kiosk configuration file");
  flags.text("asset-dir", &opt.asset_dir, "/var/lib/ruk-kiosk/install-assets/assets",
             "Local directory served under /kiosk/assets");
  flags.text("chromium-args-path", &opt.chromium_args_path, "", "Path written with Chromium arguments from config");
  flags.boolean("open-chromium", &opt.open_chromium, false, "Open the kiosk page with Chromium after startup");
  flags.boolean("update-on-start", &opt.update_on_start, true,
                "Check for a published Raspberry binary update on startup");
  flags.text("update-asset-base", &opt.update_asset_base, ruk::updater::defaultAssetBase(), "Asset folder URL used by the updater");
  // The range starts at 1, so zero cannot be used to switch confirmation off. With the default of
  // 60 the rollback limit described below is 180 seconds.
  flags.number("update-confirm-seconds", &opt.update_confirm_seconds, 60, 1, 86400,
               "Seconds a newly installed build must serve before its update is confirmed; without that within three times as long it is rolled back");
  flags.text("update-public-keys", &opt.update_public_keys, default_update_public_keys,
             "Public keys file the update signatures are checked with (besides built-in keys; empty: none)");
  flags.text("allowed-hosts", &opt.allowed_hosts, "",
             "Comma-separated host names the service answers to besides IP addresses and localhost (empty: any)");
  flags.text("admin-password-file", &opt.admin_password_file, ruk::cli::default_admin_password_file,
             "Admin user and password hash (USER:HASH); admin routes are open while it does not exist");
  flags.text("schedule", &opt.schedule, "", "Screen schedule file (empty: schedule.json beside the configuration file)");
  flags.text("screen-off-command", &opt.screen_off_command, "",
             "Program and arguments run when the screen turns off, split on blanks (empty: none)");
  flags.text("screen-on-command", &opt.screen_on_command, "",
             "Program and arguments run when the screen turns on, split on blanks (empty: none)");

  // This flag alone decides whether there is a bridge: while it is empty, start_fleet_bridge
  // returns before it looks at the other MQTT settings.
  flags.text("mqtt-url", &opt.mqtt.url, "", "MQTT broker address, mqtt://host:port or mqtts://host:port (empty: no fleet bridge)");
  flags.text("mqtt-username", &opt.mqtt.username, "", "MQTT user name");
  flags.text("mqtt-password-file", &opt.mqtt.passwordFile, "", "File whose first line is the MQTT password");
  flags.text("mqtt-ca-file", &opt.mqtt.caFile, "", "Certificate authority file for mqtts:// (empty: the system's roots)");
  flags.text("mqtt-cert-file", &opt.mqtt.certFile, "", "Client certificate file for mqtts://");
  flags.text("mqtt-key-file", &opt.mqtt.keyFile, "", "Client certificate key file for mqtts://");
  flags.text("mqtt-prefix", &opt.mqtt.prefix, "ruk-kiosk", "First level of the kiosk's MQTT topics");
  flags.text("mqtt-groups", &opt.mqtt.groups, "", "Comma-separated fleet groups the kiosk belongs to");

  flags.number("display-watchdog", &opt.display_watchdog, 0, 0, 86400,
               "Seconds without a display page heartbeat before the page is refreshed, then the browser restarted (0: off)");
  // A default-built HttpOptions supplies the flag defaults and the lower bound tested after
  // parsing, so they follow the HTTP layer when its limits change.
  const ruk::http::HttpOptions http_defaults;
  flags.number("max-body-memory", &opt.max_body_memory, http_defaults.max_body_memory,
               "Bytes of request bodies held in memory across all connections; a body past it is answered 503");
  flags.number("max-connections-per-address", &opt.max_connections_per_address,
               http_defaults.max_connections_per_address,
               "Connections one client address may hold, 127.0.0.1 and ::1 excepted; a further one is closed at once (0: no limit)");

  // Skips the program name only if there is one. With argc 0, starting at argv + 1 would put the
  // start of the range past its end; this way the list is empty.
  auto parsed = flags.parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.outcome == ruk::cli::FlagSet::Outcome::help) {
    write_stderr(flags.usage());
    return 0;
  }
  // Tested only after a successful parse, so an earlier error keeps its own message. A value equal
  // to the largest body passes; one byte less becomes an ordinary flag error and shares the usage
  // text and exit code below.
  if (parsed.outcome == ruk::cli::FlagSet::Outcome::ok && opt.max_body_memory < http_defaults.max_body_bytes) {
    // Smaller, it would refuse a configuration save even on an idle service.
    parsed.outcome = ruk::cli::FlagSet::Outcome::error;
    parsed.message = "invalid value \"" + std::to_string(opt.max_body_memory) +
                     "\" for -max-body-memory: less than the largest request body (" +
                     std::to_string(http_defaults.max_body_bytes) + ")";
  }
  if (parsed.outcome == ruk::cli::FlagSet::Outcome::error) {
    write_stderr(parsed.message + "\n" + flags.usage());
    return 2;
  }
  return std::nullopt;
}

// The configuration store, loaded or created; the process ends when neither works.
std::unique_ptr<ruk::config::Store> open_store(const Options& opt) {
  // The server and the fleet bridge are given references to this store, so main holds the returned
  // pointer until the end.
  auto store = ruk::config::NewStore(opt.config);
  if (auto loaded = store->LoadOrCreate(); !loaded) ruk::log_fatal("loading config: " + loaded.error().text());
  return store;
}

// Nothing in here stops start-up. An unknown executable path or unreadable keys are logged and
// carried in the result, so the kiosk still comes up and the trouble stays with the updater.
ruk::updater::Updater updater_settings(const Options& opt) {
  std::string binary_path;
  if (auto exe = ruk::updater::executablePath()) {
    binary_path = *exe;
  } else {
    ruk::log_line("could not detect executable path: " + exe.error().text());
  }
  // The values are positional and must follow the order in which the type declares its fields. The
  // four empty braces leave the later fields empty; those needed are set by name below.
  ruk::updater::Updater u{std::string(version), opt.update_asset_base, binary_path,
                          std::string(ruk::updater::defaultServiceName), {}, {}, {}, {}};
  // Tests serve the feed with a certificate of their own authority.
  if (const char* ca = std::getenv("RUK_KIOSK_UPDATE_CA_FILE"); ca != nullptr) u.CABundle = ca;
  // Only the default file may be missing: a path given on purpose that cannot be read
  // fails every check instead of leaving updates unchecked.
  auto keys = ruk::updater::loadPublicKeys(ruk::updater::builtInPublicKeys(), opt.update_public_keys,
                                           opt.update_public_keys == default_update_public_keys);
  if (!keys) {
    // The error text travels with the settings, because an empty key list alone would look the
    // same as having no keys configured.
    u.KeyError = keys.error().text();
    ruk::log_line("update public keys: " + u.KeyError);
  } else if (keys->empty()) {
    ruk::log_line("update signatures are not checked: no public key configured");
  } else {
    u.PublicKeys = std::move(*keys);
  }
  return u;
}

// Beside start-up and service; nothing waits for it. Its result is counted for /metrics.
void start_update_check(const ruk::updater::Updater& settings, std::shared_ptr<ruk::kiosk::UpdateAPI::Counts> counts) {
  // The deadline of 120 seconds starts the check's cancel object. The callback holds its own share
  // of the counts, so they stay valid for as long as the check can still report.
  ruk::updater::CheckInBackground(settings, std::make_shared<ruk::updater::Cancel>(update_check_deadline),
                                  [counts](const ruk::Status& st, const ruk::updater::Result& r) {
                                    // Counted before the status is looked at, so that failed
                                    // checks are included.
                                    counts->count(st, r);
                                    if (!st) {
                                      ruk::log_line("update check failed: " + st.error().text());
                                      return;
                                    }
                                    ruk::log_line("update check: current=" + r.CurrentVersion + " latest=" +
                                                  r.LatestVersion + " updated=" + (r.Updated ? "true" : "false") +
                                                  " message=" + r.Message);
                                  });
}

// The kiosk features with their settings, the browser's arguments file synced.
std::unique_ptr<ruk::kiosk::Server> make_server(ruk::config::Store& store, const ruk::updater::Updater& settings,
                                               const Options& opt) {
  // The server works on the caller's store, which must outlive it. main finishes all of this
  // set-up before it asks for the routes or starts the screen, watchdog and update trial.
  auto server = ruk::kiosk::Server::New(store, std::string(version));
  server->SetUpdater(settings);
  server->SetAssetDir(opt.asset_dir);
  server->SetChromiumArgsPath(opt.chromium_args_path);
  server->SetAllowedHosts(ruk::http::parseAllowedHosts(opt.allowed_hosts));
  ruk::kiosk::AdminAuth::Options auth{.passwordFile = opt.admin_password_file};
  // Tests shorten the lockout after wrong passwords instead of waiting a minute.
  if (const char* w = std::getenv("RUK_KIOSK_TEST_AUTH_WINDOW_SECONDS"); w != nullptr && std::atoi(w) > 0) {
    // Only a positive number gets here: "abc" converts to 0 and keeps the default window, while
    // "5s" gives 5 seconds because atoi stops at the first non-digit.
    auth.failureWindow = std::chrono::seconds(std::atoi(w));
  }
  server->SetAdminAuth(std::move(auth));
  server->SetDisplayWatchdog(std::chrono::seconds(opt.display_watchdog));
  // An empty schedule flag is resolved here: with the configuration at /data/kiosk/config.json the
  // schedule becomes /data/kiosk/schedule.json. The named fields must stay in their declared
  // order.
  server->SetScreenOptions({.schedulePath = opt.schedule.empty()
                                                ? ruk::platform::parent_dir(opt.config).append("/schedule.json")
                                                : opt.schedule,
                            .onCommand = ruk::kiosk::splitCommand(opt.screen_on_command),
                            .offCommand = ruk::kiosk::splitCommand(opt.screen_off_command)});

  // Has to follow SetChromiumArgsPath, which names the file to write. A failure is only logged,
  // since the service can run without that file.
  if (auto st = server->SyncChromiumArgs(); !st) ruk::log_line("could not sync chromium args: " + st.error().text());
  return server;
}

// The request handler; the process ends when it cannot be built.
ruk::http::Handler build_routes(ruk::kiosk::Server& server) {
  // File types are registered once, before the listener exists.
  for (const auto& f : ruk::webui::registerMimeTypes()) {
    // A type that cannot be registered is reported and the loop goes on; only failing routes end
    // the process.
    ruk::log_line("error registering mime type " + f.extension + ": " + f.error);
  }
  auto routes = server.Routes();
  if (!routes) ruk::log_fatal("building routes: " + routes.error().text());
  // The handler sits inside the result object, so returning it without the explicit move would ask
  // for a copy.
  return std::move(*routes);
}

// Returns only once the address is bound, since a failing listen ends the process. What main does
// afterwards, such as reporting readiness or opening the browser, relies on that.
void start_listening(ruk::http::HttpServer& listener, const Options& opt) {
  // Logged before the attempt, so that when binding fails the address and configuration path
  // already stand above the error.
  ruk::log_line("ruk-kiosk listening on " + opt.listen + ", config: " + opt.config);
  if (auto st = listener.listen(opt.listen); !st) ruk::log_fatal("server error: " + st.error().text());
  // Errors that turn up later, while the loop runs, also end the process.
  listener.start([](const ruk::Error& e) { ruk::log_fatal("server error: " + e.text()); });
}

// Called after start_listening, so the page's first connection finds a listening socket and can
// wait there until the loop runs. A browser that cannot be started is logged and the service
// carries on.
void open_browser(asio::io_context& io, const ruk::config::Store& store, const Options& opt) {
  auto pid = ruk::cli::launchChromium(store.Get(), ruk::cli::kioskViewURL(opt.listen));
  if (!pid) {
    ruk::log_line("chromium launch skipped: " + pid.error().text());
    return;
  }
  // An exited child stays in the process table until its parent collects it; this is left to the
  // event loop, as waiting here would block start-up.
  ruk::platform::reap_later(io.get_executor(), *pid);
}

// A whole number of seconds from the environment (test settings), else def.
std::chrono::seconds env_seconds(const char* name, std::chrono::seconds def) {
  const char* v = std::getenv(name);
  // An empty value needs its own test: strtol would return 0 with end already at the terminator,
  // and the check below would accept that as zero seconds.
  if (!v || !*v) return def;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  // The entire text must be a number: "30" gives 30 seconds and "0" gives zero, while "30s" and
  // "-5" fall back to def.
  return *end == '\0' && n >= 0 ? std::chrono::seconds(n) : def;
}

// The fleet bridge when -mqtt-url is set; the process ends when its options are wrong.
std::unique_ptr<ruk::kiosk::MqttBridge> start_fleet_bridge(asio::io_context& io, ruk::config::Store& store,
                                                           ruk::kiosk::Server& server, Options& opt) {
  // Callers must expect null here; exit_on_signals tests the pointer before it stops the bridge.
  if (opt.mqtt.url.empty()) return nullptr;
  opt.mqtt.keepAlive = env_seconds("RUK_KIOSK_MQTT_KEEPALIVE", opt.mqtt.keepAlive);
  opt.mqtt.maxJitter = env_seconds("RUK_KIOSK_MQTT_JITTER", opt.mqtt.maxJitter);
  auto bridge = ruk::kiosk::MqttBridge::Start(io.get_executor(), store, server.LocalHandler(), opt.mqtt);
  if (!bridge) ruk::log_fatal("mqtt: " + bridge.error().text());
  // The observer keeps a plain pointer. Handing the unique_ptr to the caller does not move the
  // bridge itself, so the pointer stays good for as long as main holds it.
  server.SetConfigSaveObserver([b = bridge->get()] { b->ConfigSaved(); });
  return std::move(*bridge);
}

// READY=1 once listening, then WATCHDOG=1 from the event loop at half the interval the
// service manager asks for, so a hung loop gets the service restarted. Nothing at all
// outside the service manager.
void notify_service_manager(asio::io_context& io) {
  // Shared because the coroutine below goes on using the notifier after this function has
  // returned.
  auto notifier = std::make_shared<ruk::platform::ServiceNotifier>(ruk::platform::ServiceNotifier::fromEnvironment());
  if (!notifier->enabled()) return;
  if (auto st = notifier->send("READY=1"); !st) ruk::log_line("service notify failed: " + st.error().text());
  auto interval = notifier->watchdog();
  // Without a requested interval the readiness message is all that is sent.
  if (!interval) return;
  // The lambda captures nothing and takes its values as parameters, which are copied into the
  // coroutine's frame. Captures would live in the temporary lambda object, which is gone before
  // the coroutine first resumes.
  asio::co_spawn(
      io,
      [](std::shared_ptr<ruk::platform::ServiceNotifier> n, std::chrono::microseconds every) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        // Sends first and waits afterwards, so the first message goes out as soon as the loop
        // runs. If the manager asks for 30 seconds, one follows about every 15, which leaves room
        // for a single late one.
        for (;;) {
          if (auto st = n->send("WATCHDOG=1"); !st) ruk::log_line("service notify failed: " + st.error().text());
          timer.expires_after(every);
          co_await timer.async_wait(asio::use_awaitable);
        }
      }(notifier, *interval / 2),
      asio::detached);
}

// SIGINT and SIGTERM shut the listener down gracefully, then end the process.
// Signals that arrive before this is set up end the process the default way.
void exit_on_signals(asio::io_context& io, asio::signal_set& signals, ruk::http::HttpServer& listener,
                     ruk::kiosk::MqttBridge* bridge) {
  // The wait serves one signal only. The set stays registered during the shutdown, so a second
  // SIGINT or SIGTERM neither starts another shutdown nor ends the process early.
  signals.async_wait([&io, &listener, bridge](const boost::system::error_code& ec, int) {
    // An error means the wait was cancelled, for example because the set is being destroyed, and
    // not that a signal came.
    if (ec) return;
    asio::co_spawn(
        io,
        [](ruk::http::HttpServer& listener, ruk::kiosk::MqttBridge* bridge) -> asio::awaitable<void> {
          // Awaiting keeps the event loop free, so open requests and the watchdog messages can
          // proceed in the meantime. An error is logged and the remaining steps still run.
          auto st = co_await listener.shutdown(shutdown_deadline);
          if (!st) ruk::log_line("shutdown error: " + st.error().text());
          if (bridge) bridge->Stop();  // "offline" before the process ends
          // Open streams, a started browser and a running update check are not waited for.
          std::fflush(stdout);
          // Ends the process without running destructors or exit handlers, and without flushing
          // stdio, which is why stdout is flushed just before.
          std::_Exit(0);
        }(listener, bridge),
        asio::detached);
  });
}

}  // namespace

// Subcommands are handled first and return without touching the flags or the configuration. For
// the service, each object is declared after those it refers to, so that destruction in reverse
// order never leaves a reference dangling: store, server, loop, listener, bridge, signals.
int main(int argc, char** argv) {
  // The probe looks at the first argument only and touches no file.
  if (argc > 1 && (std::string_view(argv[1]) == "-v" || std::string_view(argv[1]) == "version")) {
    return version_probe();
  }
  if (argc > 1 && std::string_view(argv[1]) == "set-admin-password") return ruk::cli::setAdminPassword(argc, argv);
  // A transfer or the signature check of an update check, in its own short-lived process.
  if (argc > 1 && std::string_view(argv[1]) == ruk::updater::fetchCommand) return ruk::updater::fetchMain(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == ruk::updater::verifyCommand) return ruk::updater::verifyMain(argc, argv);

  Options opt;
  // Tests whether a code is present, not its value: help yields 0 and must still end the process
  // here.
  if (auto code = parse_flags(argc, argv, opt)) return *code;
  auto store = open_store(opt);
  auto settings = updater_settings(opt);
  auto server = make_server(*store, settings, opt);  // the listener's handler uses it until the end
  // Takes the settings and the counters from the server, so that the results of this check land in
  // the server's own figures.
  if (opt.update_on_start) start_update_check(server->updaterSettings(), server->updateCheckCounts());
  auto routes = build_routes(*server);

  ruk::platform::raise_descriptor_limit();
  // The hint of 1 promises that a single thread runs this loop, so handlers must not block it for
  // long.
  asio::io_context io(1);
  ruk::http::HttpOptions http_options;
  // Matters where size_t has 32 bits: 5000000000 becomes 4294967295 there, where a plain cast
  // would wrap to 705032704. With 64 bits the value passes unchanged.
  auto clamp = [](std::uint64_t v) { return static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX)); };
  http_options.max_body_memory = clamp(opt.max_body_memory);
  http_options.max_connections_per_address = clamp(opt.max_connections_per_address);
  ruk::http::HttpServer listener(io, std::move(routes), http_options);
  server->StartScreen(io.get_executor());
  start_listening(listener, opt);
  server->StartDisplayWatchdog(io.get_executor());
  server->StartUpdateTrial(io.get_executor(), std::chrono::seconds(opt.update_confirm_seconds));
  // Must come after start_listening, because it tells the service manager that the kiosk is ready.
  notify_service_manager(io);
  if (opt.open_chromium) open_browser(io, *store, opt);
  auto bridge = start_fleet_bridge(io, *store, *server, opt);

  // From here on both signals are caught and no longer end the process by themselves. The set has
  // to live as long as the loop runs, so it belongs to main.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  exit_on_signals(io, signals, listener, bridge.get());

  // Queued behind the start-up work above, so that what it ran last is let go too.
  asio::post(io, [] { ruk::platform::release_startup_code(); });
  // The pending signal wait keeps the loop supplied with work, so the usual way out is the exit
  // inside the signal handler and not the return below.
  io.run();
  return 0;
}
