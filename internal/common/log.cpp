/*
 * Formats a time-stamped line in one buffer and writes it to standard error, bypassing stdio;
 * log_fatal then ends the process.
 */
#include "internal/common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

namespace ruk {

void log_line(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line;
  line.reserve(n + message.size() + 1);
  line.append(stamp, n).append(message).push_back('\n');
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      // A signal before any byte was written only calls for another try; other errors drop the
      // rest.
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

void log_fatal(std::string_view message) {
  log_line(message);
  // Skips atexit handlers and static destructors.
  std::_Exit(1);
}

}  // namespace ruk
