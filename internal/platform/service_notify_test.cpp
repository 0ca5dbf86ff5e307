// Notifying the service manager: the messages arrive as datagrams on the socket named
// by NOTIFY_SOCKET, a path or an abstract name; the watchdog interval is read only
// when it is asked of this process.

#include "internal/platform/service_notify.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace ruk::platform {
namespace {

// A bound datagram socket, as the service manager holds one.
struct Receiver {
  // The address is built as the sender builds it: a leading '@' becomes a zero byte and the length
  // counts the name alone. For an abstract name, one byte more would be a different address.
  explicit Receiver(const std::string& name) {
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    // The outcome is kept in bound for the test to assert, since a fatal assertion cannot be used
    // in a constructor.
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr),
                   static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
  }
  ~Receiver() { ::close(fd); }
  std::string next() {
    char buf[256];
    // No waiting is needed, because a local datagram is already queued when a successful send
    // returns.
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    return n < 0 ? "(none)" : std::string(buf, static_cast<std::size_t>(n));
  }
  int fd = -1;
  bool bound = false;
};

TEST(ServiceNotifier, SendsDatagramsToAPathOrAnAbstractName) {
  // The process id keeps test runs going on at the same time apart.
  std::string path = (std::filesystem::temp_directory_path() / ("ruk-notify-" + std::to_string(getpid()))).string();
  // A socket file left by an earlier run would make bind fail.
  std::filesystem::remove(path);
  const std::string names[] = {path, "@ruk-notify-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    Receiver r(name);
    ASSERT_TRUE(r.bound) << std::strerror(errno);
    ServiceNotifier n(name, std::nullopt);
    ASSERT_TRUE(n.send("READY=1"));
    ASSERT_TRUE(n.send("WATCHDOG=1"));
    // Datagrams keep their boundaries, so two sends give two separate reads, in order.
    EXPECT_EQ(r.next(), "READY=1");
    EXPECT_EQ(r.next(), "WATCHDOG=1");
  }
  // Closing a socket does not remove its file; with the file gone, the send below has no
  // destination and must fail.
  std::filesystem::remove(path);
  ServiceNotifier gone(path, std::nullopt);
  EXPECT_FALSE(gone.send("READY=1"));
  // A name starting with neither '/' nor '@' is refused before a socket is opened.
  EXPECT_FALSE(ServiceNotifier("relative/path", std::nullopt).send("READY=1"));
}

// Each case sets the variables afresh and checks that the socket alone decides enabled, while the
// interval also needs a valid number and our own pid.
TEST(ServiceNotifier, ReadsTheEnvironment) {
  struct Case {
    const char* socket;
    const char* usec;
    bool ourPid;  // WATCHDOG_PID: unset when usec is null, else ours or another
    bool enabled;
    long long watchdog;  // 0: none
  };
  const Case cases[] = {
      {nullptr, "30000000", true, false, 0},
      {"", "30000000", true, false, 0},
      {"@x", nullptr, true, true, 0},
      {"@x", "30000000", true, true, 30000000},
      {"@x", "30000000", false, true, 0},
      {"@x", "0", true, true, 0},
      {"@x", "3s", true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.socket ? c.socket : "(unset)") + " " + (c.usec ? c.usec : "(unset)"));
    c.socket ? setenv("NOTIFY_SOCKET", c.socket, 1) : unsetenv("NOTIFY_SOCKET");
    c.usec ? setenv("WATCHDOG_USEC", c.usec, 1) : unsetenv("WATCHDOG_USEC");
    // The next pid up stands for another process, whose interval must be ignored.
    setenv("WATCHDOG_PID", std::to_string(c.ourPid ? getpid() : getpid() + 1).c_str(), 1);
    ServiceNotifier n = ServiceNotifier::fromEnvironment();
    EXPECT_EQ(n.enabled(), c.enabled);
    EXPECT_EQ(n.watchdog().value_or(std::chrono::microseconds(0)).count(), c.watchdog);
  }
  // The environment belongs to the whole process, so later tests would otherwise see the last
  // case.
  unsetenv("NOTIFY_SOCKET");
  unsetenv("WATCHDOG_USEC");
  unsetenv("WATCHDOG_PID");
}

}  // namespace
}  // namespace ruk::platform
