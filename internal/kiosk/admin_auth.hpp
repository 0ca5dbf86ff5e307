#pragma once
// Opt-in admin password: HTTP Basic authentication on the routes that change the device
// or show its state, with the hash in a file the operator writes with
// `ruk-kiosk set-admin-password`. No file, no protection: the screen's own routes stay
// open either way, since the display must work without anyone logging in.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/http/exchange.hpp"

namespace ruk::kiosk {

namespace asio = boost::asio;

class AdminAuth {
 public:
  struct Options {
    std::string passwordFile;
    // Wrong credentials from one address: at most maxFailures within failureWindow,
    // then 429 until the window has passed.
    int maxFailures = 10;
    std::chrono::seconds failureWindow{60};
    // How long a verified Authorization value is taken without running the slow hash again.
    std::chrono::seconds rememberFor{300};
  };

  explicit AdminAuth(Options options);
  ~AdminAuth();
  AdminAuth(const AdminAuth&) = delete;
  AdminAuth& operator=(const AdminAuth&) = delete;

  // Whether a request needs the password when one is set.
  static bool isProtected(std::string_view method, std::string_view path);

  // Rereads the password file when it changed (or went away), logging the change;
  // called for every protected request, so a new file takes effect without a restart.
  void refresh();

  // The handler that checks protected requests and passes the rest to next.
  http::Handler wrap(http::Handler next);

 private:
  struct State;
  // A protected request while a password file is present.
  asio::awaitable<void> serve(http::Exchange& ex, const http::Handler& next);

  Options options_;
  std::unique_ptr<State> state_;
};

}  // namespace ruk::kiosk
