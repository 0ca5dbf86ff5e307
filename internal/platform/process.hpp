#pragma once
// Starting programs with an argument vector (never through a shell), finding them
// on PATH, and waiting for them with a time limit without blocking the event loop.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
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
// waited for never lingers as a zombie.
void reap_later(boost::asio::any_io_executor ex, pid_t pid);

}  // namespace ruk::platform
