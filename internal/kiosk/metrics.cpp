// The metrics page: request counts by route and code, the features' counters and the
// process figures from /proc, as Prometheus text.

#include "internal/kiosk/metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "internal/http/reply.hpp"
#include "internal/kiosk/config_api.hpp"
#include "internal/kiosk/display_watchdog.hpp"
#include "internal/kiosk/events.hpp"
#include "internal/kiosk/screen.hpp"
#include "internal/kiosk/update_api.hpp"
#include "internal/platform/fs.hpp"

namespace ruk::kiosk {

namespace {

// Codes with a series of their own; the rest count under their class.
constexpr std::array<int, 32> knownCodes = {200, 201, 204, 206, 301, 302, 303, 304, 307, 308, 400,
                                            401, 403, 404, 405, 408, 409, 411, 412, 413, 414, 415,
                                            416, 421, 429, 431, 500, 501, 502, 503, 504, 505};
// Slots follow one another: 0-31 for the known codes, 32-36 for the five classes, 37 for the rest,
// 38 in all. Growing the list above moves the later ones along with it.
constexpr std::size_t classSlot = knownCodes.size();    // then "1xx" .. "5xx"
constexpr std::size_t otherSlot = classSlot + 5;        // outside 100-599
constexpr std::size_t codeSlots = otherSlot + 1;

// Status code -> slot, built at compile time so counting does no search.
constexpr auto slotTable = [] {
  // A slot must fit in eight bits, and a known code must stay below 600 to index this array.
  std::array<std::uint8_t, 600> t{};
  for (int code = 0; code < 600; ++code) {
    // The first pass gives each code its class slot: 418 becomes 32 + 4 - 1 = 35, which is "4xx".
    t[code] = code < 100 ? otherSlot : static_cast<std::uint8_t>(classSlot + code / 100 - 1);
  }
  // This second pass overwrites the class slot of the known codes, so it has to come last. 404
  // sits at index 13 of the list and ends with slot 13 instead of 35.
  for (std::size_t i = 0; i < knownCodes.size(); ++i) t[knownCodes[i]] = static_cast<std::uint8_t>(i);
  return t;
}();

std::size_t codeSlot(int status) {
  // The bounds test guards the array against negative values and those from 600 up; 0-99 already
  // map to the other slot inside the table.
  return status >= 0 && status < 600 ? slotTable[status] : otherSlot;
}

// The inverse of codeSlot, as far as a slot still tells: 13 gives "404", and 35 gives 35 - 32 + 1
// = 4, hence "4xx".
std::string slotLabel(std::size_t slot) {
  if (slot < classSlot) return std::to_string(knownCodes[slot]);
  if (slot < otherSlot) return std::to_string(slot - classSlot + 1) + "xx";
  return "other";
}

// Starts a metric family and must come once, before its samples. The help text goes out unescaped,
// so it must hold no backslash or line feed.
void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// The labels arrive finished: escaped name="value" pairs from label(), joined by commas. Without
// labels the braces are left out too.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t value) {
  out.append(name);
  if (!labels.empty()) out.append("{").append(labels).append("}");
  out.append(" ").append(std::to_string(value)).append("\n");
}

void sampleReal(std::string& out, std::string_view name, double value) {
  // printf rather than to_chars: the C++ runtime's floating-point to_chars needs libm,
  // which the service then had to keep mapped for this one line.
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%.2f", value);
  // snprintf returns the length it wanted, not the length it stored, so a result of 64 or more
  // would make the append below read past buf.
  std::size_t length = n > 0 && n < static_cast<int>(sizeof buf) ? static_cast<std::size_t>(n) : 0;
  out.append(name).append(" ").append(buf, length).append("\n");
}

// Makes one pair without braces. Only the value is escaped; the name must already be a valid label
// name.
std::string label(std::string_view name, std::string_view value) {
  return std::string(name) + "=\"" + escapeLabelValue(value) + "\"";
}

// The process figures, read at scrape time.
struct ProcessFigures {
  // Each figure is empty when its source could not be read or parsed, and render() then omits the
  // family instead of reporting a false zero.
  std::optional<std::uint64_t> residentBytes;
  std::optional<double> cpuSeconds;
  std::optional<double> startTime;
  std::optional<std::uint64_t> openFds;
  std::optional<std::uint64_t> maxFds;
};

std::optional<std::uint64_t> parseU64(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole string must be one decimal number. Empty text, a sign, trailing characters such as
  // "12 " and values beyond 64 bits all give no value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds since the epoch at boot, from /proc/stat.
std::optional<std::uint64_t> bootTime() {
  auto text = platform::read_whole_file("/proc/stat");
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  for (std::size_t at = 0; at < rest.size();) {
    std::size_t eol = rest.find('\n', at);
    // A last line without a line feed runs to the end of the text, and the loop then stops after
    // it.
    std::string_view line = rest.substr(at, eol == std::string_view::npos ? std::string_view::npos : eol - at);
    // Skips the six characters of "btime ", as parseU64 accepts nothing but digits.
    if (line.starts_with("btime ")) return parseU64(line.substr(6));
    if (eol == std::string_view::npos) break;
    at = eol + 1;
  }
  return std::nullopt;
}

ProcessFigures readProcess() {
  ProcessFigures f;
  // sysconf returns -1 on failure, hence the checks for positive values before these are used as
  // divisor and factor.
  const long tick = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  if (auto stat = platform::read_whole_file("/proc/self/stat"); stat && tick > 0 && page > 0) {
    // Fields after the command name, which is in parentheses and may hold spaces;
    // fields[0] is field 3 (state) of proc(5).
    std::vector<std::string_view> fields;
    std::string_view rest = *stat;
    // Searches from the end because the command name may itself contain a closing parenthesis; the
    // fields after it do not.
    if (std::size_t close = rest.rfind(')'); close != std::string_view::npos) {
      rest.remove_prefix(close + 1);
      while (!rest.empty()) {
        std::size_t start = rest.find_first_not_of(" \n");
        // The line feed that ends the file leaves only separators, which must not count as a
        // field.
        if (start == std::string_view::npos) break;
        std::size_t end = rest.find_first_of(" \n", start);
        fields.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end);
      }
    }
    // Takes field numbers from 3 up, as n - 3 is unsigned and would wrap below that. Field 14 is
    // fields[11], so a text with too few fields gives no value instead of a read past the end.
    auto field = [&fields](std::size_t n) { return fields.size() > n - 3 ? parseU64(fields[n - 3]) : std::nullopt; };
    auto utime = field(14), stime = field(15), start = field(22), rss = field(24);
    // Both times are in clock ticks: 250 + 50 ticks at 100 a second make 3.00 seconds.
    if (utime && stime) f.cpuSeconds = static_cast<double>(*utime + *stime) / static_cast<double>(tick);
    // The field counts pages: 2500 pages of 4096 bytes are 10240000 bytes.
    if (rss) f.residentBytes = *rss * static_cast<std::uint64_t>(page);
    auto boot = bootTime();
    // The start is in ticks since boot, so boot time is added: 1700000000 + 12345 / 100 =
    // 1700000123.45.
    if (start && boot) f.startTime = static_cast<double>(*boot) + static_cast<double>(*start) / static_cast<double>(tick);
  }
  std::error_code ec;
  std::uint64_t fds = 0;
  // The error_code forms keep a failure from throwing. An error halfway ends the loop, and the
  // partial count is then discarded.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++fds;
  // The directory's own descriptor was open while counting.
  if (!ec && fds > 0) f.openFds = fds - 1;
  // The soft limit is the one that applies when a descriptor is opened. An unlimited one has no
  // number to report and stays empty.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) f.maxFds = lim.rlim_cur;
  return f;
}

}  // namespace

// Works in one pass over the input, so a backslash it adds is never escaped again. Other bytes,
// tabs and carriage returns among them, pass unchanged.
std::string escapeLabelValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out.append("\\\\");
    } else if (c == '"') {
      out.append("\\\"");
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// A pattern's position becomes its row, so the order must match the route indexes given to
// count(). Calling this replaces the table without a lock, so it belongs before any counting.
void RequestCounts::setRoutes(std::vector<std::string> patterns) {
  patterns_ = std::move(patterns);
  // The size serves as "no root found", since no valid index equals it.
  root_ = patterns_.size();
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    if (patterns_[i] == "/") root_ = i;
  }
  // Without a root pattern, requests no route took get a "/" row of their own.
  if (root_ == patterns_.size()) patterns_.push_back("/");
  // Allocated after the possible extra row, so that row has counters too. Three patterns need 3 *
  // 38 = 114.
  counts_ = std::make_unique<Counter[]>(patterns_.size() * codeSlots);
}

void RequestCounts::count(int route, int status) noexcept {
  // Before setRoutes() there is no table, and the request goes uncounted.
  if (!counts_) return;
  std::size_t row = route >= 0 && static_cast<std::size_t>(route) < patterns_.size() ? route : root_;
  // Rows lie end to end: route 2 with status 404 is counter 2 * 38 + 13 = 89.
  counts_[row * codeSlots + codeSlot(status)].add();
}

void RequestCounts::render(std::string& out, std::string_view name) const {
  if (!counts_) return;
  for (std::size_t row = 0; row < patterns_.size(); ++row) {
    for (std::size_t slot = 0; slot < codeSlots; ++slot) {
      // Read once, so the value tested and the value printed agree even if a request is counted in
      // between.
      std::uint64_t n = counts_[row * codeSlots + slot].value();
      if (n == 0) continue;
      sample(out, name, label("route", patterns_[row]) + "," + label("code", slotLabel(slot)), n);
    }
  }
}

// Goes through the same two steps as count() and render(), so the label matches the one on the
// page.
std::string RequestCounts::codeLabel(int status) { return slotLabel(codeSlot(status)); }

void Metrics::registerRoutes(http::Router& router) {
  // Added before the patterns are taken, so the page counts its own requests. The handler keeps
  // this pointer, so the object must outlive the router's use of it.
  router.handle("/metrics", [this](http::Exchange& ex) { return handleMetrics(ex); });
  requests_.setRoutes(router.patterns());
}

asio::awaitable<void> Metrics::handleMetrics(http::Exchange& ex) {
  if (!http::requireMethod(ex, "GET")) co_return;
  ex.reply.status = 200;
  ex.reply.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
  ex.reply.body = render();
}

// Values are read one after another with no common lock, so a page is not a picture of a single
// instant.
std::string Metrics::render() const {
  std::string out;
  out.reserve(4096);

  family(out, "ruk_kiosk_build_info", "gauge", "The running build; always 1.");
  sample(out, "ruk_kiosk_build_info", label("version", version_), 1);

  family(out, "ruk_kiosk_http_requests_total", "counter",
         "HTTP requests answered, by the route pattern that took them and status code.");
  // RequestCounts writes samples only; the family above must carry the same name.
  requests_.render(out, "ruk_kiosk_http_requests_total");

  const EventHub::Counts& events = hub_.counts();
  family(out, "ruk_kiosk_event_streams", "gauge", "Event streams open now.");
  sample(out, "ruk_kiosk_event_streams", "", hub_.subscriberCount());
  family(out, "ruk_kiosk_events_published_total", "counter", "Events published, once each however many streams.");
  sample(out, "ruk_kiosk_events_published_total", label("event", "config"), events.config.value());
  sample(out, "ruk_kiosk_events_published_total", label("event", "command"), events.command.value());
  // Shown only once it is above zero, while the two named events appear from the start, at 0 if
  // need be.
  if (auto n = events.other.value()) sample(out, "ruk_kiosk_events_published_total", label("event", "other"), n);
  family(out, "ruk_kiosk_events_dropped_total", "counter", "Events a stream missed because its queue was full.");
  sample(out, "ruk_kiosk_events_dropped_total", "", events.dropped.value());

  const ConfigAPI::Counts& config = config_.counts();
  family(out, "ruk_kiosk_config_saves_total", "counter",
         "Configuration saves: stored, refused as invalid input, or failed to store.");
  sample(out, "ruk_kiosk_config_saves_total", label("result", "ok"), config.saved.value());
  sample(out, "ruk_kiosk_config_saves_total", label("result", "rejected"), config.rejected.value());
  sample(out, "ruk_kiosk_config_saves_total", label("result", "failed"), config.failed.value());
  family(out, "ruk_kiosk_browser_restarts_total", "counter", "Browser restarts started, by reason.");
  sample(out, "ruk_kiosk_browser_restarts_total", label("reason", "arguments"), config.restarts.value());
  // The restarts come from two owners, the configuration and the watchdog, and the reason label
  // keeps them apart; the failures below are summed.
  sample(out, "ruk_kiosk_browser_restarts_total", label("reason", "watchdog"), watchdog_.restarts().value());
  family(out, "ruk_kiosk_browser_restart_failures_total", "counter", "Browser restarts that failed.");
  sample(out, "ruk_kiosk_browser_restart_failures_total", "",
         config.restartFailures.value() + watchdog_.restartFailures().value());

  // Taken once, so the state and the heartbeat age come from the same snapshot.
  DisplayWatchdog::Snapshot display = watchdog_.snapshot();
  family(out, "ruk_kiosk_display_state", "gauge", "The display watchdog's state: 1 for the current one.");
  // A state added to DisplayState must be listed here too, or all series read 0 while it is
  // current.
  for (DisplayState s : {DisplayState::off, DisplayState::waiting, DisplayState::alive, DisplayState::stale,
                         DisplayState::recovering}) {
    sample(out, "ruk_kiosk_display_state", label("state", displayStateName(s)), display.state == s ? 1 : 0);
  }
  if (display.lastHeartbeatSecondsAgo) {
    family(out, "ruk_kiosk_display_last_heartbeat_age_seconds", "gauge",
           "Seconds since the display page's last heartbeat.");
    sample(out, "ruk_kiosk_display_last_heartbeat_age_seconds", "",
           static_cast<std::uint64_t>(*display.lastHeartbeatSecondsAgo));
  }

  const UpdateAPI::Counts& update = update_.counts();
  family(out, "ruk_kiosk_update_checks_total", "counter", "Update checks finished, by result.");
  sample(out, "ruk_kiosk_update_checks_total", label("result", "up_to_date"), update.upToDate.value());
  sample(out, "ruk_kiosk_update_checks_total", label("result", "installed"), update.installed.value());
  sample(out, "ruk_kiosk_update_checks_total", label("result", "failed"), update.failed.value());
  // From the update record beside the binary: a rollback shows here after the restart it
  // causes, which a counter of this process would not survive.
  family(out, "ruk_kiosk_update_state", "gauge", "The last update's state: 1 for the current one.");
  const std::string updateState = update_.stateName();
  // A state name outside these four leaves every series at 0.
  for (std::string_view s : {"none", "trial", "confirmed", "rolled-back"}) {
    sample(out, "ruk_kiosk_update_state", label("state", s), updateState == s ? 1 : 0);
  }

  // Stays null until SetScreen() is given a screen, and the family is absent until then.
  if (screen_) {
    family(out, "ruk_kiosk_screen_on", "gauge", "1 while the screen is on, 0 while it is off.");
    sample(out, "ruk_kiosk_screen_on", "", screen_->state().on ? 1 : 0);
  }

  // These names lack the service's prefix because they are the standard ones of Prometheus client
  // libraries, which common dashboards expect.
  ProcessFigures p = readProcess();
  if (p.cpuSeconds) {
    family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.");
    sampleReal(out, "process_cpu_seconds_total", *p.cpuSeconds);
  }
  if (p.residentBytes) {
    family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    sample(out, "process_resident_memory_bytes", "", *p.residentBytes);
  }
  if (p.startTime) {
    family(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
    sampleReal(out, "process_start_time_seconds", *p.startTime);
  }
  if (p.openFds) {
    family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
    sample(out, "process_open_fds", "", *p.openFds);
  }
  if (p.maxFds) {
    family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
    sample(out, "process_max_fds", "", *p.maxFds);
  }
  return out;
}

}  // namespace ruk::kiosk
