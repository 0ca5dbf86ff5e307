/*
 * Both calls find systemctl on PATH and start it directly; one awaits its exit on the event loop,
 * the other leaves reaping to a thread.
 */
#include "internal/platform/systemctl.hpp"

#include "internal/platform/process.hpp"

namespace ruk::platform {

namespace {

Result<std::string> systemctl_path() { return look_path("systemctl"); }

std::vector<std::string> systemctl_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

// args is taken by value so that the coroutine owns it, even if it starts after the caller's list
// is gone.
boost::asio::awaitable<Status> systemctl(std::vector<std::string> args, std::chrono::steady_clock::duration limit) {
  auto path = systemctl_path();
  if (!path) co_return fail(path.error());
  auto pid = spawn(*path, systemctl_argv(args));
  if (!pid) co_return fail(pid.error());
  co_return co_await wait(*pid, limit);
}

Status systemctl_unwaited(const std::vector<std::string>& args) {
  auto path = systemctl_path();
  if (!path) return fail(path.error());
  auto pid = start_unwaited(*path, systemctl_argv(args));
  if (!pid) return fail(pid.error());
  return {};
}

}  // namespace ruk::platform
