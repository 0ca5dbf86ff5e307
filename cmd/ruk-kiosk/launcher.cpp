/*
 * Builds the display page address, finds a browser and starts it. A configured browser path comes
 * first, and the PATH search is used only when that path is blank.
 */
#include "cmd/ruk-kiosk/launcher.hpp"

#include "internal/platform/process.hpp"
#include "internal/common/text.hpp"

namespace ruk::cli {

std::string kioskViewURL(std::string_view listenAddress) {
  std::string_view host = listenAddress;
  bool removed_colon = false;
  if (host.starts_with(':')) {
    host.remove_prefix(1);
    removed_colon = true;
  }
  if (!removed_colon) {
    if (host.starts_with("127.0.0.1:")) host.remove_prefix(10);
    if (host.starts_with("localhost:")) host.remove_prefix(10);
  }
  std::string h(host);
  if (h.empty()) h = "80";
  if (h.find(':') != std::string::npos) return "http://" + std::string(listenAddress) + "/kiosk/view";
  return "http://localhost:" + h + "/kiosk/view";
}

std::string defaultChromiumPath() {
  // Each name is tried on the whole PATH before the next, so chromium in a later directory beats
  // chrome in an earlier one.
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "chrome"}) {
    if (auto found = platform::look_path(name)) return *found;
  }
  return {};
}

Result<int> launchChromium(const config::Config& cfg, std::string_view url) {
  std::string path = trimmed(cfg.ChromiumPath);
  if (path.empty()) path = defaultChromiumPath();
  if (path.empty()) return fail("executable file not found in $PATH");
  // A bare name is looked up on PATH; a path is started as it is.
  std::string resolved = path;
  if (path.find('/') == std::string::npos) {
    auto found = platform::look_path(path);
    if (!found) return fail(found.error());
    resolved = *found;
  }
  std::vector<std::string> argv;
  argv.reserve(cfg.ChromiumArgs.size() + 2);
  // The program sees the path as configured in argv[0]; the resolved one is what gets started.
  argv.push_back(path);
  for (const std::string& a : cfg.ChromiumArgs) argv.push_back(a);
  argv.emplace_back(url);
  auto pid = platform::spawn(resolved, argv);
  if (!pid) return fail(pid.error());
  return static_cast<int>(*pid);
}

}  // namespace ruk::cli
