/*
 * Programs start through spawn, and their end is learned from a pidfd that turns readable or from
 * a blocking waitpid. wait races the pidfd against a timer on the event loop, while run polls the
 * output pipe, then the pidfd, with a cancellation descriptor beside them. Both kill a program
 * that overstays and then reap it, since a killed child stays a zombie until it is waited for.
 * Each pid needs one reaper: a second wait elsewhere would find no child.
 */
#include "internal/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "internal/common/text.hpp"

extern char** environ;

namespace ruk::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
// An error comes back as a value in the tuple instead of being thrown, so a cancelled wait still
// reaches the code that kills and reaps.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // The execute bit on a directory means search permission, so access alone would accept
  // directories; the regular-file test above rules them out.
  return ::access(path.c_str(), X_OK) == 0;
}

Result<std::string> look_path(std::string_view name) {
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    struct stat st {};
    if (::stat(n.c_str(), &st) != 0) return fail("exec: " + quote(n) + ": stat " + n + ": " + errno_text(errno));
    if (S_ISDIR(st.st_mode) || ::access(n.c_str(), X_OK) != 0) {
      return fail("exec: " + quote(n) + ": permission denied");
    }
    return n;
  }
  // The first PATH entry holding an executable file of that name decides. When that
  // entry is relative (the empty one means the working directory), the match is
  // refused: a program must not be picked up from wherever the service happens to run.
  const char* path_env = std::getenv("PATH");
  std::string_view path = path_env ? path_env : "";
  // The bound is <= so that a trailing colon still yields its empty entry: for "/bin:" start goes
  // 0, then 5, which equals the size and gives "". An unset or empty PATH searches nothing.
  for (std::size_t start = 0; !path.empty() && start <= path.size();) {
    std::size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string dir(path.substr(start, colon - start));
    start = colon + 1;
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + n;
    if (!is_executable_file(candidate)) continue;
    if (dir[0] != '/') return fail("exec: " + quote(n) + ": cannot run executable found relative to current directory");
    return candidate;
  }
  return fail("exec: " + quote(n) + ": executable file not found in $PATH");
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& argv, int stdout_fd) {
  // The child carries these actions out in the order they are added. The dup2 has to come before
  // the closing of everything from 3 up, which would otherwise take stdout_fd away first.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (stdout_fd >= 0) {
    // The copy on descriptor 1 does not carry close-on-exec, so it survives the exec even when
    // stdout_fd itself was opened with O_CLOEXEC.
    posix_spawn_file_actions_adddup2(&fa, stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Listening and client sockets must never outlive us in a child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals pass through exec. Without this reset a program could start deaf
  // to SIGTERM because the service blocks or ignores it.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // The pointers borrow from argv, which outlives the call, and the list must end with a null
  // pointer.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number rather than setting errno.
  if (rc != 0) return fail(Error::from_errno("fork/exec", path, rc));
  return pid;
}

namespace {

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = ::strsignal(WTERMSIG(status));
    // SIGKILL is "Killed" to strsignal, so the text becomes "signal: killed".
    return "signal: " + ascii_lower(name ? name : "unknown");
  }
  return "unknown exit";
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Status exit_status(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(describe_status(status));
}

void wait_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

asio::awaitable<Status> wait(pid_t pid, std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  int fd = pidfd_open(pid);
  if (fd < 0) {
    // Saved first, because kill and waitpid may overwrite errno.
    int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    co_return fail("wait: " + errno_text(err));
  }
  // The descriptor object owns fd from here and closes it on return.
  asio::posix::stream_descriptor exited(ex, fd);
  asio::steady_timer timer(ex, limit);
  auto first = co_await (exited.async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                         timer.async_wait(tuple_awaitable));
  // Index 0 means the pidfd wait finished first; its error code must also be clear, as a cancelled
  // wait can finish first too.
  bool ended = first.index() == 0 && !std::get<0>(std::get<0>(first));
  if (!ended) {
    // The limit passed or the waiter went away: the process does not outlive it.
    ::kill(pid, SIGKILL);
  }
  // Blocking is brief here: the process has either ended or just been sent SIGKILL.
  int status = 0;
  wait_blocking(pid, status);
  co_return exit_status(status);
}

void reap_later(asio::any_io_executor ex, pid_t pid) {
  int fd = pidfd_open(pid);
  if (fd < 0) return;
  // The handler holds a share of the descriptor, keeping the pidfd open after this function
  // returns and until the handler is done.
  auto exited = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
  exited->async_wait(asio::posix::descriptor_base::wait_read, [exited, pid](const boost::system::error_code&) {
    ::waitpid(pid, nullptr, WNOHANG);
  });
}

Result<pid_t> start_unwaited(const std::string& path, const std::vector<std::string>& argv) {
  auto pid = spawn(path, argv);
  if (!pid) return pid;
  // A thread blocked until it ends is all the reaping needs off the event loop.
  std::thread([p = *pid] {
    // The pid was copied into the thread, which outlives this call.
    int status = 0;
    wait_blocking(p, status);
  }).detach();
  return pid;
}

RunResult run(const std::string& path, const std::vector<std::string>& argv,
              std::chrono::steady_clock::duration limit, int cancel_fd, std::size_t max_output) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers reading and exit together; each round polls only for what is left of it.
  const auto deadline = Clock::now() + limit;
  RunResult r;
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    r.status = fail(Error::from_errno("pipe", path, errno));
    return r;
  }
  // Our own write end is closed right after the start, otherwise the read below would never see
  // the end of the output.
  auto pid = spawn(path, argv, pipefd[1]);
  ::close(pipefd[1]);
  if (!pid) {
    ::close(pipefd[0]);
    r.status = fail(pid.error());
    return r;
  }
  int exited_fd = pidfd_open(*pid);
  bool eof = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      r.stopped = RunResult::Stop::limit;
      break;
    }
    // Read the output to its end, then wait for the exit; a cancellation wakes either wait.
    pollfd fds[2];
    // Slot 0 holds the pipe or the pidfd, and the cancellation descriptor, if given, comes last at
    // n - 1.
    nfds_t n = 0;
    if (!eof) {
      fds[n++] = {pipefd[0], POLLIN, 0};
    } else if (exited_fd >= 0) {
      fds[n++] = {exited_fd, POLLIN, 0};
    } else {
      break;  // no way to wait for the exit here: waitpid below does
    }
    if (cancel_fd >= 0) fds[n++] = {cancel_fd, POLLIN, 0};
    // The cap keeps the timeout within an int: 1 << 30 ms is about 12 days, after which the loop
    // polls again. An interrupted poll leaves revents at 0, so the round is repeated with a fresh
    // remainder.
    if (::poll(fds, n, static_cast<int>(std::min<long long>(left, 1 << 30))) < 0 && errno != EINTR) break;
    if (cancel_fd >= 0 && (fds[n - 1].revents & POLLIN)) {
      r.stopped = RunResult::Stop::cancel;
      break;
    }
    // A closed write end may show as POLLHUP without POLLIN; the read that follows then returns 0.
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (eof) break;  // it has exited
    char buf[4096];
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got > 0) {
      // The chunk that would cross the cap is dropped whole, not cut: with a cap of 9, a first
      // read of 10 bytes leaves output empty, while a cap of 10 accepts it.
      if (r.output.size() + static_cast<std::size_t>(got) > max_output) {
        r.stopped = RunResult::Stop::output;
        break;
      }
      r.output.append(buf, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      eof = true;
    }
  }
  ::close(pipefd[0]);
  if (r.stopped != RunResult::Stop::none) ::kill(*pid, SIGKILL);
  int status = 0;
  wait_blocking(*pid, status);
  if (exited_fd >= 0) ::close(exited_fd);
  r.status = exit_status(status);
  return r;
}

}  // namespace ruk::platform
