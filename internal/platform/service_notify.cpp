/*
 * Settings are read from the environment once, and each message then goes out as one datagram on a
 * socket opened at the first send and kept until destruction. An empty path marks a disabled
 * notifier, whose sends succeed without doing anything.
 */
#include "internal/platform/service_notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace ruk::platform {

ServiceNotifier ServiceNotifier::fromEnvironment() {
  const char* socket = std::getenv("NOTIFY_SOCKET");
  if (!socket || !*socket) return {};
  std::optional<std::chrono::microseconds> watchdog;
  const char* usec = std::getenv("WATCHDOG_USEC");
  const char* pid = std::getenv("WATCHDOG_PID");
  // WATCHDOG_PID names the process the keep-alive is asked of; another's is not ours.
  bool ours = !pid || std::string_view(pid) == std::to_string(getpid());
  if (usec && ours) {
    std::string_view text(usec);
    unsigned long long n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    // The whole text must be a positive number: "30000000" gives 30 seconds, while "3s" and "0"
    // leave the watchdog unset.
    if (ec == std::errc() && end == text.data() + text.size() && n > 0) watchdog = std::chrono::microseconds(n);
  }
  return ServiceNotifier(socket, watchdog);
}

ServiceNotifier::ServiceNotifier(std::string socket_path, std::optional<std::chrono::microseconds> watchdog)
    : path_(std::move(socket_path)), watchdog_(watchdog) {}

// The source is left with -1, so only one of the two destructors closes the descriptor.
ServiceNotifier::ServiceNotifier(ServiceNotifier&& other) noexcept
    : path_(std::move(other.path_)), watchdog_(other.watchdog_), fd_(std::exchange(other.fd_, -1)) {}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

Status ServiceNotifier::send(std::string_view message) {
  if (path_.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must be shorter than sun_path, leaving room for a terminating zero.
  if (path_.size() >= sizeof addr.sun_path || (path_[0] != '/' && path_[0] != '@')) {
    return fail("notify socket " + path_ + ": unusable address");
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (path_[0] == '@') addr.sun_path[0] = '\0';  // abstract name: no trailing zero is part of it
  // Only the name's bytes are counted: "@x" adds 2 to the offset of sun_path.
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path_.size());
  if (fd_ < 0) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return fail(Error::from_errno("socket", path_, errno));
  }
  // A full receiver queue gives an error here instead of blocking.
  if (::sendto(fd_, message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr),
               len) < 0) {
    return fail(Error::from_errno("sendto", path_, errno));
  }
  return {};
}

}  // namespace ruk::platform
