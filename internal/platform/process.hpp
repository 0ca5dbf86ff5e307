#pragma once
// Starting programs with an argument vector (never through a shell), finding them
// on PATH, and waiting for them with a time limit: on a thread of the caller's own
// (run) or without blocking the event loop (wait). The one home of process handling.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::platform {

// Finds an executable: a name with a "/" is checked as it is; otherwise the first PATH
// entry holding it, which must be absolute. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> look_path(std::string_view name);

// Whether path names a regular file the process may execute.
bool is_executable_file(const std::string& path);

// Starts path with argv (argv[0] included). Standard input and error go to the null
// device; standard output too unless stdout_fd is given. No other descriptor of
// ours is inherited.
Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, int stdout_fd = -1);

// Waits for pid to end; kills it when the limit passes first, or when the waiting
// coroutine is cancelled. Errors read "exit status N" or "signal: killed".
boost::asio::awaitable<Status> wait(pid_t pid, std::chrono::steady_clock::duration limit);

// Reaps pid in the background whenever it ends, so a started program that is not
// waited for never lingers as a zombie. The event loop does the reaping.
void reap_later(boost::asio::any_io_executor ex, pid_t pid);

// Starts path with argv and lets it run on its own: nobody waits for it, yet it is
// reaped whenever it ends. For callers with no event loop at hand.
Result<pid_t> start_unwaited(const std::string& path, const std::vector<std::string>& argv);

// How a program run to its end went.
struct RunResult {
  // Fine when it exited with status 0; otherwise "exit status N", "signal: killed"
  // and the like, or why it could not be started.
  Status status;
  // What it wrote to standard output (at most max_output bytes).
  std::string output;
  // Why it was killed, if it was.
  enum class Stop { none, limit, cancel, output } stopped = Stop::none;
};

// Runs path with argv to its end, blocking the calling thread, and collects its
// standard output. It is killed when the limit passes, when cancel_fd (unless -1)
// becomes readable, or when its output would pass max_output bytes.
RunResult run(const std::string& path, const std::vector<std::string>& argv,
              std::chrono::steady_clock::duration limit, int cancel_fd = -1,
              std::size_t max_output = std::size_t{1} << 20);

}  // namespace ruk::platform
