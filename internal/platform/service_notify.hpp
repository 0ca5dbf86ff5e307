#pragma once
// Telling the service manager about the service: readiness and the watchdog keep-alive,
// as datagrams on the socket it names in NOTIFY_SOCKET (the documented notify
// protocol; no library kept loaded for two short messages).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.hpp"

namespace ruk::platform {

class ServiceNotifier {
 public:
  // From NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; without NOTIFY_SOCKET every
  // send does nothing, so a run outside the service manager is unchanged.
  static ServiceNotifier fromEnvironment();
  ServiceNotifier() = default;
  ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog);
  ~ServiceNotifier();
  ServiceNotifier(ServiceNotifier&& other) noexcept;
  ServiceNotifier& operator=(ServiceNotifier&&) = delete;

  bool enabled() const { return !path_.empty(); }
  // The keep-alive interval the manager expects (WATCHDOG_USEC), when it asks for one.
  std::optional<std::chrono::microseconds> watchdog() const { return watchdog_; }
  // Sends one message ("READY=1", "WATCHDOG=1"); never blocks.
  Status send(std::string_view message);

 private:
  std::string path_;  // "@name" for an abstract socket
  std::optional<std::chrono::microseconds> watchdog_;
  int fd_ = -1;
};

}  // namespace ruk::platform
