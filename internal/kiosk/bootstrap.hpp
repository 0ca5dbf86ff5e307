#pragma once
// How a fresh kiosk is reached: the bootstrap information (GET /api/bootstrap), the
// setup page and the admin address as a QR code (GET /kiosk/admin-qr.png).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"
#include "internal/http/exchange.hpp"
#include "internal/http/router.hpp"
#include "internal/platform/netif.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

// How the device is reached; the JSON keys are the field names.
struct bootstrapInfo {
  std::string IPAddress;
  std::string AdminURL;
  std::string Version;
};

using InterfaceSource = std::function<Result<std::vector<platform::NetInterface>>()>;

// The first IPv4 address of an interface that is up and not loopback, 127.0.0.0/8
// skipped; empty when there is none. Asked anew on every call.
std::string currentIPv4(const InterfaceSource& source = {});
std::string adminURLFromManagementURL(std::string_view managementURL);
// The setup page: the built-in template static/setup.html with the three values
// HTML-escaped; an empty address shows as "not available".
std::string bootstrapHTML(const bootstrapInfo& info);
std::string bootstrapJSON(const bootstrapInfo& info);

class Bootstrap {
 public:
  Bootstrap(const config::Store& store, std::string version) : store_(store), version_(std::move(version)) {}

  void registerRoutes(http::Router& router);

  bootstrapInfo makeBootstrapInfo(const http::Request& req) const;
  // Replaces the system's interface list (tests).
  void SetInterfaceSource(InterfaceSource source) { interfaces_ = std::move(source); }

 private:
  asio::awaitable<void> handleBootstrap(http::Exchange& ex);
  asio::awaitable<void> handleAdminQR(http::Exchange& ex);

  const config::Store& store_;
  std::string version_;
  InterfaceSource interfaces_;
};

}  // namespace ruk::kiosk
