// Processes for real: small shell scripts run, killed, cancelled and reaped.

#include "internal/platform/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/platform/systemctl.hpp"
#include "tests/support/test_files.hpp"

namespace ruk::platform {
namespace {

using namespace std::chrono_literals;
using ruk::testing::eventually;
using ruk::testing::read_file;
using ruk::testing::ScopedEnv;
using ruk::testing::TempDir;
using ruk::testing::write_script;
using Stop = RunResult::Stop;

// An eventfd that reads as readable once fire() is called, as a cancellation does.
class CancelFd {
 public:
  // The counter starts at 0, which is not readable. Nothing here reads it after fire(), so it
  // stays readable and a poll that begins later still notices.
  CancelFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~CancelFd() { ::close(fd_); }
  void fire() {
    // An eventfd takes writes of exactly eight bytes, added to its counter.
    std::uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Each case runs one script through run and checks status, output and stop reason together,
// because a killed program has both an error and a reason while a failing one has only the error.
TEST(Run, StatusOutputAndWhyItWasStopped) {
  TempDir tmp;
  const struct {
    const char* name;
    std::string script;
    // The first case passes "a b" and "" and expects "[a b][]": a space does not split an argument
    // and an empty one is not lost, as no shell parses the vector.
    std::vector<std::string> args;  // after argv[0]
    std::chrono::milliseconds limit;
    std::size_t max_output;
    std::string want_error;  // empty: success
    std::string want_output;
    Stop want_stop;
  } cases[] = {
      {"prints its arguments and exits", R"(printf '[%s]' "$@")", {"a b", ""}, 10s, 1 << 20, "", "[a b][]", Stop::none},
      {"output of any size", "head -c 200000 /dev/zero", {}, 10s, 1 << 20, "", std::string(200000, '\0'), Stop::none},
      {"exit status", "echo partial; exit 3", {}, 10s, 1 << 20, "exit status 3", "partial\n", Stop::none},
      {"ended by a signal", "kill -TERM $$", {}, 10s, 1 << 20, "signal: terminated", "", Stop::none},
      {"killed at the limit, output so far kept", "echo early; exec sleep 60", {}, 200ms, 1 << 20, "signal: killed",
       "early\n", Stop::limit},
      // The output is closed and the program lives on: the limit still ends it.
      {"killed at the limit after closing its output", "exec sleep 60 >&-", {}, 200ms, 1 << 20, "signal: killed", "",
       Stop::limit},
      {"killed when the output passes its cap", "printf 0123456789; exec sleep 60", {}, 10s, 9, "signal: killed", "",
       Stop::output},
      {"output exactly at its cap", "printf 0123456789", {}, 10s, 10, "", "0123456789", Stop::none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = tmp / "program";
    // The same path is rewritten for each case, so a script must have ended before the next is
    // written; run guarantees that by reaping it.
    write_script(program, c.script);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto started = std::chrono::steady_clock::now();
    // With -1 there is no cancellation descriptor, leaving the limit and the cap as the only
    // reasons to stop.
    RunResult r = run(program, argv, c.limit, -1, c.max_output);
    EXPECT_EQ(r.status ? "" : r.status.error().text(), c.want_error);
    EXPECT_EQ(r.output, c.want_output);
    EXPECT_EQ(r.stopped, c.want_stop);
    // Killed means ended long before the program would have ended by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
}

TEST(Run, CancelStopsItAtOnceOrBeforeItReallyStarts) {
  TempDir tmp;
  const std::string program = tmp / "program";
  // exec turns the shell into sleep under the same pid. Otherwise the kill would hit only the
  // shell, and sleep would live on holding the output pipe.
  write_script(program, "echo started; exec sleep 60");
  for (bool before : {false, true}) {
    SCOPED_TRACE(before ? "cancelled before the start" : "cancelled while running");
    CancelFd cancel;
    // Fired early, the descriptor is readable at the first poll, so the program is started and
    // then killed straight away.
    if (before) cancel.fire();
    std::thread canceller([&] {
      if (before) return;
      // The pause lets run reach its poll, so that the cancellation has to wake a wait in
      // progress.
      std::this_thread::sleep_for(200ms);
      cancel.fire();
    });
    RunResult r = run(program, {program}, 60s, cancel.fd());
    canceller.join();
    // Output is not checked: whether "started" was read before the kill depends on timing.
    EXPECT_EQ(r.stopped, Stop::cancel);
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "signal: killed");
  }
}

TEST(Run, ProgramThatCannotStart) {
  TempDir tmp;
  const std::string missing = tmp / "missing";
  RunResult r = run(missing, {missing}, 10s);
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "fork/exec " + missing + ": no such file or directory");
  // Nothing was running to be killed, so the failed start shows in the status alone.
  EXPECT_EQ(r.stopped, Stop::none);
}

// Whether pid still exists in any form, a zombie included.
bool lingers(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(StartUnwaited, TheEndedProgramIsReaped) {
  TempDir tmp;
  const std::string program = tmp / "program";
  write_script(program, "echo \"$1\" > '" + (tmp / "ran") + "'");
  auto pid = start_unwaited(program, {program, "yes"});
  ASSERT_TRUE(pid) << pid.error().text();
  // Content is awaited, not mere existence, since the shell creates the file before echo fills it.
  EXPECT_TRUE(eventually([&] { return read_file(tmp / "ran") == "yes\n"; }));
  // Signal 0 delivers nothing but still finds a zombie, so ESRCH appears only once the process has
  // been reaped.
  EXPECT_TRUE(eventually([&] { return !lingers(*pid); })) << "pid " << *pid << " was left as a zombie";
}

TEST(Systemctl, FoundOnPathAndWaitedForWithinItsLimit) {
  TempDir tmp;
  // PATH holds only the temporary directory, so a real systemctl on the machine cannot be found.
  ScopedEnv path("PATH", tmp / "bin");
  const struct {
    const char* name;
    std::optional<std::string> script;  // none: no systemctl on PATH
    std::string want_error;             // empty: success
  } cases[] = {
      {"succeeds", "exit 0", ""},
      {"fails", "exit 3", "exit status 3"},
      {"hangs", "exec /bin/sleep 60", "signal: killed"},  // PATH holds only the fake
      {"missing", std::nullopt, "exec: \"systemctl\": executable file not found in $PATH"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Leftovers would mislead the next case: an old script would satisfy "missing", and an old
    // calls file would pass for a fresh call.
    std::filesystem::remove_all(tmp / "bin");
    std::filesystem::remove(tmp / "calls");
    // The arguments are recorded before the case's own line runs, so they are there even when that
    // line fails or hangs.
    if (c.script) write_script(tmp / "bin/systemctl", "echo \"$@\" > '" + (tmp / "calls") + "'\n" + *c.script);

    boost::asio::io_context io;
    // Stays empty if the coroutine never gets its result, which is told apart from a failed
    // status.
    std::optional<Status> got;
    auto call = [&]() -> boost::asio::awaitable<void> {
      std::vector<std::string> args{"restart", "x.service"};
      got = co_await systemctl(args, 300ms);
    };
    boost::asio::co_spawn(io, call, [](std::exception_ptr e) {
      // Rethrown from the completion handler, an exception comes out of io.run() and fails the
      // test.
      if (e) std::rethrow_exception(e);
    });
    // Returns when the coroutine has finished and no work is left; call and got, used by
    // reference, must live until then.
    io.run();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got ? "" : got->error().text(), c.want_error);
    if (c.script) {
      EXPECT_EQ(read_file(tmp / "calls"), "restart x.service\n");
    }
  }
}

}  // namespace
}  // namespace ruk::platform
