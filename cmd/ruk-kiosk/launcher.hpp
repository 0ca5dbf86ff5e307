#pragma once
// Opening the browser on the service's own display page at start.

#include <string>
#include <string_view>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"

namespace ruk::cli {

// The display page address for a listening address (":80" → http://localhost:80/kiosk/view).
std::string kioskViewURL(std::string_view listenAddress);

// The first of chromium, chromium-browser, google-chrome, chrome found on PATH
// (executable regular files; a name first found through a relative entry is passed
// over); empty when none is.
std::string defaultChromiumPath();

// Starts the browser with the configured arguments and the address last; not waited
// for. Returns the pid.
Result<int> launchChromium(const config::Config& cfg, std::string_view url);

}  // namespace ruk::cli
