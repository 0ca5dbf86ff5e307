#include "internal/updater/updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/updater/install_state.hpp"
#include "internal/updater/signature.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/test_files.hpp"

// POSIX leaves this declaration to the program. It is passed to posix_spawnp so that the feed runs
// with the environment of the test.
extern char** environ;

namespace ruk::updater {
namespace {

using namespace std::chrono_literals;
using ruk::testing::eventually;
using ruk::testing::exists;
using ruk::testing::mode_of;
using ruk::testing::read_file;
using ruk::testing::ScopedEnv;
using ruk::testing::TempDir;
using ruk::testing::write_file;
using ruk::testing::write_script;

// Both constants start with a slash, so they serve as request paths and also as the tail of a file
// path below a feed's root directory.
const std::string versionFile = "/kiosk/ruk-kiosk-linux-arm.txt";
const std::string binaryFile = "/kiosk/ruk-kiosk-linux-arm";

// One test authority and server certificate per test process, made by the first feed.
const std::string& tlsDir() {
  // The static lives until the process exits, so feeds started later share the directory and the
  // ca.pem that settings() names fits each of them, also a feed a test creates for itself.
  static TempDir dir;
  return dir.path();
}

// The HTTPS feed script on 127.0.0.1, serving root/ with the given extra options.
class Feed {
 public:
  Feed() = default;
  // Two copies would signal and reap the same child, so copying is ruled out.
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;
  ~Feed() {
    // pid_ is 0 when start() was never called or the spawn failed. kill() with pid 0 would signal
    // the whole process group of the test.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      // ADD_FAILURE instead of an ASSERT, because a fatal assertion returns from the function,
      // which GoogleTest does not support in a destructor.
      if (!ruk::testing::reap(pid_, 10s)) ADD_FAILURE() << "feed did not stop";
    }
  }

  // Spawns the feed and blocks until it has printed its port, so url() is usable on return. A
  // failing ASSERT in here returns from start() alone; a caller that must stop as well wraps the
  // call in ASSERT_NO_FATAL_FAILURE. A failure after the spawn leaves pid_ set, so the destructor
  // still ends the child.
  void start(const std::string& root, const std::string& log, const std::vector<std::string>& options = {}) {
    log_ = log;
    std::vector<std::string> args = {"python3", RUK_SOURCE_DIR "/tests/support/https_feed.py", "--root", root,
                                     "--log", log, "--tls-dir", tlsDir()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not change or go away before the
    // spawn has returned.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    // With O_CLOEXEC the child keeps neither end of the pipe, just the copy that adddup2 makes on
    // its descriptor 1. The parent closes its own write end after the spawn; if it stayed open, a
    // feed that dies early would never show as end of file in the read loop.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    int rc = ::posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    // The pid is unspecified after a failed spawn, so it goes back to the value the destructor
    // takes as no child.
    if (rc != 0) pid_ = 0;
    ASSERT_EQ(rc, 0) << "cannot start python3";

    // The first line is the port; making the certificates first takes a moment.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waiting in steps of 100 ms keeps the deadline checked while nothing arrives. The port may
    // come in pieces, so they are collected until a newline is there. End of file or a read error
    // ends the loop early, and the assertion after it prints what had arrived.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    ASSERT_NE(line.find('\n'), std::string::npos) << "feed printed no port: " << line;
    port_ = line.substr(0, line.find('\n'));
  }

  const std::string& port() const { return port_; }
  std::string url(std::string_view path = "") const { return "https://127.0.0.1:" + port_ + std::string(path); }

  // Request paths in arrival order, queries included.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    // The log is read afresh at each call, so a test can poll it during a check and delete it
    // between checks. A missing log counts as no requests. A last line without its newline may
    // still be in the middle of being written and is left out: "/a\n/b" gives just "/a".
    std::string text = read_file(log_).value_or("");
    for (std::size_t start = 0; start < text.size();) {
      std::size_t eol = text.find('\n', start);
      if (eol == std::string::npos) break;
      out.push_back(text.substr(start, eol - start));
      start = eol + 1;
    }
    return out;
  }

 private:
  pid_t pid_ = 0;
  std::string port_;
  std::string log_;
};

// The stand-in for a downloaded binary: a script that answers the version probe (only
// the single argument "version") with the given output.
std::string probeScript(std::string_view answer) {
  // The shell groups && and || from the left, so a failure of either test leads to exit 9. Run
  // with no argument, with two, or with "--version", the script ends there and never gives its
  // answer.
  return "#!/bin/sh\n[ \"$#\" = 1 ] && [ \"$1\" = version ] || exit 9\n" + std::string(answer) + "\n";
}
// The version is put as it stands into JSON text inside a single-quoted shell word. It must
// therefore hold no single quote, and characters that JSON escapes must already be escaped by the
// caller.
std::string printsVersion(std::string_view version) {
  return probeScript("printf '%s\\n' '{\"version\":\"" + std::string(version) + "\"}'");
}

// A feed of its own in dir, publishing versionText and binary under /kiosk.
void serveFeed(Feed& feed, const TempDir& dir, const std::string& versionText, const std::string& binary,
               const std::vector<std::string>& options) {
  std::filesystem::create_directories(dir / "kiosk");
  // The dot in front makes the path relative, "./kiosk/ruk-kiosk-linux-arm.txt", so that it stays
  // below dir.
  write_file(dir / ("." + versionFile), versionText);
  write_file(dir / ("." + binaryFile), binary);
  feed.start(dir.path(), dir / "requests.log", options);
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The restart goes to a stand-in systemctl found first on PATH.
    write_script(tmp_ / "sbin/systemctl", "printf '%s\\n' \"$@\" >> '" + (tmp_ / "systemctl.log") + "'");
    const char* old = std::getenv("PATH");
    path_.emplace("PATH", (tmp_ / "sbin") + ":" + (old ? old : "/usr/bin:/bin"));
    installed_ = tmp_ / "bin/ruk-kiosk";
    // Where the check puts its download, beside the installed binary so that one rename can
    // install it. Tests look at this path to see that a check, failed or not, leaves nothing
    // behind.
    temp_ = tmp_ / "bin/.ruk-kiosk.new";
  }

  // Creates the served directory but no files in it. publish() may follow later and as often as a
  // test likes, since it writes into the directory of the running feed.
  void startFeed(const std::vector<std::string>& options = {}) {
    std::filesystem::create_directories(tmp_ / "feed/kiosk");
    feed_.start(tmp_ / "feed", tmp_ / "requests.log", options);
  }

  void publish(std::string_view versionText, std::string_view binary) {
    write_file(tmp_ / ("feed" + versionFile), versionText);
    write_file(tmp_ / ("feed" + binaryFile), binary);
  }

  Updater settings() const {
    // The values follow the order of Updater's fields. The last three, DisplayAlive, PublicKeys
    // and KeyError, are empty, so no signature is checked unless a test sets keys. The blanks
    // around the service name have to be trimmed by the check: the systemctl log is expected to
    // hold "ruk-test.service" without them.
    return Updater{"1.0", feed_.url("/kiosk"), installed_, " ruk-test.service ", tlsDir() + "/ca.pem", {}, {}, {}};
  }

  Status check(const Updater& u, Result& result) {
    // A limit for a test that gets stuck, well above the ten seconds a probe gets by default.
    // Tests about deadlines or cancellation make their own Cancel.
    Cancel cancel(60s);
    return CheckAndUpdate(u, cancel, result);
  }

  std::string systemctlLog() const { return read_file(tmp_ / "systemctl.log").value_or(""); }

  // Declared before the feed and so destroyed after it: the feed serves files from this directory
  // and logs into it until its destructor has stopped it.
  TempDir tmp_;
  std::optional<ScopedEnv> path_;
  Feed feed_;
  std::string installed_;
  std::string temp_;
};

TEST_F(UpdaterTest, PublishedVersionAlreadyRunningIsLeftAlone) {
  startFeed();
  publish("1.0\n", printsVersion("1.0"));
  write_file(installed_, "installed", 0755);
  // Trailing slashes of the base do not reach the addresses.
  for (std::string suffix : {"", "///"}) {
    SCOPED_TRACE("base suffix " + suffix);
    std::filesystem::remove(tmp_ / "requests.log");
    Updater u = settings();
    u.AssetBase += suffix;
    Result r;
    auto st = check(u, r);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(resultJSON(r), R"({"currentVersion":"1.0","latestVersion":"1.0","updated":false,"message":"already up to date"})");
    // One request is the whole exchange: with equal versions the binary is not even asked for.
    EXPECT_EQ(feed_.requests(), std::vector<std::string>{versionFile});
  }
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_EQ(systemctlLog(), "");
  // The transfers ran in child processes: the HTTPS client and its TLS and crypto
  // libraries never entered this one.
  const std::string maps = read_file("/proc/self/maps").value_or("");
  // If the file could not be read, the searches below would find nothing and pass without proving
  // anything.
  ASSERT_FALSE(maps.empty());
  for (const char* library : {"libcurl", "libssl", "libcrypto", "libgnutls"}) {
    EXPECT_EQ(maps.find(library), std::string::npos) << library << " is mapped";
  }
}

TEST_F(UpdaterTest, MissingHTTPSClientLibraryIsAnErrorOfTheCheck) {
  startFeed();
  publish("2.0\n", printsVersion("2.0"));
  write_file(installed_, "installed", 0755);
  // The child that does the transfer inherits this variable, so the load fails there and comes
  // back as the error of the version request.
  ScopedEnv missing("RUK_KIOSK_CURL_LIBRARY", "libruk-missing.so.9");
  Result r;
  auto st = check(settings(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Get \"" + feed_.url(versionFile) +
                                   "\": could not load the HTTPS client: load libruk-missing.so.9: "
                                   "libruk-missing.so.9: cannot open shared object file: No such file or directory");
  EXPECT_EQ(resultJSON(r), R"({"currentVersion":"1.0","latestVersion":"","updated":false,"message":""})");
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{});
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_EQ(systemctlLog(), "");
}

TEST_F(UpdaterTest, OtherPublishedVersionIsInstalledAndServiceRestarted) {
  // A published version is installed when it differs from the running one, whether it is newer or
  // older: 0.9 replaces 1.0. The third case also has a blank in its version, which must reach the
  // feed as "?v=2.0-rc+1".
  const struct {
    const char* name;
    std::string published;
    bool leftover;  // an earlier interrupted run left its temporary file
  } cases[] = {
      {"newer", "2.0", false},
      {"older", "0.9", false},
      {"over a leftover temporary file", "2.0-rc 1", true},
  };
  startFeed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "requests.log");
    std::filesystem::remove(tmp_ / "systemctl.log");
    const std::string binary = printsVersion(c.published);
    // The blanks and the CR LF must be trimmed before the version is compared, requested or
    // recorded: "  2.0\r\n" counts as "2.0".
    publish("  " + c.published + "\r\n", binary);
    // 0775 is narrowed by the creation mask at creation; the install must restore it.
    write_file(installed_, "installed", 0775);
    // The leftover is longer than the new script and not executable. If it were overwritten just
    // in part or kept its mode, the content or mode check below would fail.
    if (c.leftover) write_file(temp_, std::string(4096, 'x'), 0600);

    Result r;
    auto st = check(settings(), r);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(resultJSON(r), R"({"currentVersion":"1.0","latestVersion":")" + c.published +
                                 R"(","downloadedVersion":")" + c.published +
                                 R"(","updated":true,"message":"update installed"})");
    EXPECT_EQ(read_file(installed_), binary);
    EXPECT_EQ(mode_of(installed_), 0775u);
    EXPECT_FALSE(exists(temp_));
    // The replaced binary is kept and the update recorded as on trial.
    EXPECT_EQ(read_file(tmp_ / "bin/.ruk-kiosk.prev"), "installed");
    // display= is empty because settings() gives no DisplayAlive callback; with one that returns
    // true the record says display=alive.
    EXPECT_EQ(read_file(tmp_ / "bin/.ruk-kiosk.update"),
              "state=trial\nversion=" + c.published + "\nprevious=1.0\nstarts=0\ndisplay=\nreason=\n");
    std::string query = c.published;
    std::replace(query.begin(), query.end(), ' ', '+');
    EXPECT_EQ(feed_.requests(), (std::vector<std::string>{versionFile, binaryFile + "?v=" + query}));
    // The restart is started, not waited for.
    EXPECT_TRUE(eventually([&] { return systemctlLog() == "restart\nruk-test.service\n"; })) << systemctlLog();
  }
}

// Takes one installation through install, rollback, refusal, a newer install and a trial. Each
// stage builds on the files the one before it left, so the stages cannot be reordered.
TEST_F(UpdaterTest, RollbackPutsThePreviousBinaryBackAndThatVersionIsNotInstalledAgain) {
  startFeed();
  publish("2.0\n", printsVersion("2.0"));
  write_file(installed_, "installed", 0755);
  Updater u = settings();
  u.DisplayAlive = [] { return true; };
  Result r;
  ASSERT_TRUE(check(u, r));
  ASSERT_TRUE(r.Updated);
  // The restart is started, not waited for: let it land before the log is cleared below.
  ASSERT_TRUE(eventually([&] { return systemctlLog() == "restart\nruk-test.service\n"; })) << systemctlLog();
  const std::string record = tmp_ / "bin/.ruk-kiosk.update";
  EXPECT_EQ(read_file(record), "state=trial\nversion=2.0\nprevious=1.0\nstarts=0\ndisplay=alive\nreason=\n");

  UpdateState after;
  auto st = RollBack(u, after);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(after.version, "2.0");
  EXPECT_EQ(after.previous, "1.0");
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_FALSE(exists(tmp_ / "bin/.ruk-kiosk.prev"));
  EXPECT_EQ(read_file(record),
            "state=rolled-back\nversion=2.0\nprevious=1.0\nstarts=0\ndisplay=alive\nreason=requested by the operator\n");
  // The first rollback used up the kept binary, so a second one fails; it does not swap 2.0 back
  // in.
  st = RollBack(u, after);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "no previous version");

  // The feed still offers the version that was rolled back: nothing is downloaded.
  std::filesystem::remove(tmp_ / "requests.log");
  std::filesystem::remove(tmp_ / "systemctl.log");
  // Deciding to install nothing is a success of the check, not an error. The reason appears in
  // Message alone.
  ASSERT_TRUE(check(u, r));
  EXPECT_EQ(resultJSON(r), R"({"currentVersion":"1.0","latestVersion":"2.0","updated":false,)"
                           R"("message":"version 2.0 was rolled back; waiting for a newer one"})");
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{versionFile});
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_EQ(systemctlLog(), "");

  // A newer one is installed as usual.
  publish("2.1\n", printsVersion("2.1"));
  ASSERT_TRUE(check(u, r));
  EXPECT_TRUE(r.Updated);
  EXPECT_EQ(read_file(tmp_ / "bin/.ruk-kiosk.prev"), "installed");

  // While 2.1 is on trial it installs nothing, so an unproved build never becomes the kept one.
  u.CurrentVersion = "2.1";
  publish("2.2\n", printsVersion("2.2"));
  std::filesystem::remove(tmp_ / "requests.log");
  ASSERT_TRUE(check(u, r));
  EXPECT_FALSE(r.Updated);
  EXPECT_EQ(r.Message, "version 2.1 is on trial; updates wait until it is confirmed");
  // During a trial the check still reads the published version but does not ask for the binary.
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{versionFile});
  EXPECT_EQ(read_file(tmp_ / "bin/.ruk-kiosk.prev"), "installed");
}

TEST(UpdateState, ReadsWhatItWritesAndToleratesDamage) {
  // The record holds one key per line, so a newline inside reason would break it. It is written as
  // a blank instead: "two\nlines" reads back as "two lines".
  UpdateState s{.state = "rolled-back", .version = "2.0", .previous = "1.0", .starts = 4,
                .displayWasAlive = true, .reason = "two\nlines"};
  UpdateState back = parseUpdateState(formatUpdateState(s));
  EXPECT_EQ(back.state, "rolled-back");
  EXPECT_EQ(back.version, "2.0");
  EXPECT_EQ(back.previous, "1.0");
  EXPECT_EQ(back.starts, 4);
  EXPECT_TRUE(back.displayWasAlive);
  EXPECT_EQ(back.reason, "two lines");
  // What the unit's start step may leave after a power cut mid-write, or a hand edit.
  UpdateState damaged = parseUpdateState("state=trial\nstarts=x3\nnoise\nversion=2=0");
  // A bad line costs only itself. "x3" is not a number and gives 0, and "noise" has no equals sign
  // and is passed over. A line is split at its first equals sign, so "version=2=0" gives "2=0",
  // even without a newline at the end.
  EXPECT_EQ(damaged.state, "trial");
  EXPECT_EQ(damaged.starts, 0);
  EXPECT_EQ(damaged.version, "2=0");
  // A negative count is read as 0 too.
  EXPECT_EQ(parseUpdateState("starts=-1\n").starts, 0);
}

TEST_F(UpdaterTest, DownloadedBinaryWithAnotherVersionIsNotInstalled) {
  startFeed();
  // The raw string keeps the backslashes, so the script prints valid JSON and the parsed version
  // is 2.0-"beta" with plain quotes. The error text escapes the quotes again, while
  // DownloadedVersion holds them plain and is filled in although the check fails.
  publish("2.0\n", printsVersion(R"(2.0-\"beta\")"));
  write_file(installed_, "installed", 0755);
  Result r;
  auto st = check(settings(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), R"(downloaded binary version "2.0-\"beta\"" does not match published version "2.0")");
  EXPECT_EQ(r.DownloadedVersion, R"(2.0-"beta")");
  EXPECT_FALSE(r.Updated);
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_EQ(mode_of(installed_), 0755u);
  EXPECT_FALSE(exists(temp_));
  EXPECT_EQ(systemctlLog(), "");
}

TEST_F(UpdaterTest, FeedFailuresEndTheCheckBeforeInstalling) {
  // wantRequests shows how far each check may get. A base that is not absolute https is refused
  // before any transfer, so its list is empty; a blank version stops the check after one request.
  // The plain http case also shows that the trailing slash is dropped before the base is quoted in
  // the error.
  const struct {
    const char* name;
    std::vector<std::string> feedOptions;
    std::string versionText;
    std::string assetBase;  // "{}" stands for the feed's address, "{port}" for its port
    std::string wantError;
    std::vector<std::string> wantRequests;
  } cases[] = {
      {"version file missing", {"--status", versionFile + "=404"}, "2.0", "{}/kiosk",
       "GET {}" + versionFile + ": 404 Not Found", {versionFile}},
      {"binary missing", {"--status", binaryFile + "=404"}, "2.0", "{}/kiosk",
       "GET {}" + binaryFile + "?v=2.0: 404 Not Found", {versionFile, binaryFile + "?v=2.0"}},
      {"blank version", {}, " \n\t\r\n", "{}/kiosk", "latest version is empty", {versionFile}},
      {"plain http base", {}, "2.0", "http://127.0.0.1:{port}/kiosk/",
       R"(update asset base "http://127.0.0.1:{port}/kiosk" is not an absolute https URL)", {}},
      {"relative base", {}, "2.0", "/kiosk", R"(update asset base "/kiosk" is not an absolute https URL)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Feed feed;
    // The options are fixed when a feed starts, so each case gets a feed of its own. Without the
    // wrapper a failed start would return from start() alone and the case would go on without a
    // port.
    ASSERT_NO_FATAL_FAILURE(serveFeed(feed, dir, c.versionText, printsVersion("2.0"), c.feedOptions));
    write_file(installed_, "installed", 0755);

    // Replaces each placeholder until none is left. The inserted address and port contain no
    // placeholder themselves, so the loops end.
    auto fill = [&](std::string s) {
      for (std::size_t at; (at = s.find("{}")) != std::string::npos;) s.replace(at, 2, feed.url());
      for (std::size_t at; (at = s.find("{port}")) != std::string::npos;) s.replace(at, 6, feed.port());
      return s;
    };
    Updater u = settings();
    // The fixture's own feed is not started in this test, so the base from settings() has no port
    // and has to be replaced.
    u.AssetBase = fill(c.assetBase);
    Result r;
    auto st = check(u, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), fill(c.wantError));
    EXPECT_EQ(r.CurrentVersion, "1.0");
    EXPECT_FALSE(r.Updated);
    EXPECT_EQ(feed.requests(), c.wantRequests);
    EXPECT_EQ(read_file(installed_), "installed");
    EXPECT_FALSE(exists(temp_));
  }
  EXPECT_EQ(systemctlLog(), "");
}

TEST_F(UpdaterTest, BrokenDownloadsAreNeverInstalled) {
  // Each case fails at another point: at exec, by a signal during the probe, in the transfer, and
  // at the version comparison. The 8192 '#' characters form a shell comment, so a shortened script
  // could still answer the probe and it is the transfer's error that must stop it. The garbage
  // version is put together as a std::string because it holds a NUL byte, at which a plain literal
  // would end.
  const struct {
    const char* name;
    std::vector<std::string> feedOptions;
    std::string versionText;
    std::string binary;
    std::string wantPart;  // part of the error's text
  } cases[] = {
      {"binary is not a program", {}, "2.0\n", "<html>502 Bad Gateway</html>\n", temp_ + ": exec format error"},
      {"binary crashes on the probe", {}, "2.0\n", probeScript("kill -SEGV $$"), "signal: segmentation fault"},
      {"binary cut off in transfer", {"--truncate", binaryFile}, "2.0\n", printsVersion("2.0") + std::string(8192, '#'),
       "?v=2.0\": transfer closed with "},
      {"version file is binary garbage", {}, std::string("\x89PNG\r\n\x1a\n") + '\0' + "\xff&?# \n",
       printsVersion("2.0"), "does not match published version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Feed feed;
    ASSERT_NO_FATAL_FAILURE(serveFeed(feed, dir, c.versionText, c.binary, c.feedOptions));
    write_file(installed_, "installed", 0755);

    Updater u = settings();
    u.AssetBase = feed.url("/kiosk");
    Result r;
    auto st = check(u, r);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find(c.wantPart), std::string::npos) << st.error().text();
    EXPECT_FALSE(r.Updated);
    EXPECT_EQ(read_file(installed_), "installed");
    EXPECT_EQ(mode_of(installed_), 0755u);
    EXPECT_FALSE(exists(temp_));
  }
  EXPECT_EQ(systemctlLog(), "");
}

// A plain listener that only notes whether anyone connected to it.
class Witness {
 public:
  Witness() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0 here, so bind() picks a free one, and getsockname() reads it back into
    // addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~Witness() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // The kernel completes connections to a listening socket by itself, so a client shows up here
  // although accept() is never called. The timeout of 0 makes this a look at the present state,
  // not a wait.
  bool contacted() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(UpdaterTest, RedirectsAreFollowedOnlyToHttps) {
  Witness plain;
  const std::string toPlain = "http://127.0.0.1:" + std::to_string(plain.port()) + versionFile;
  // The feed's port is not known before it starts, so the redirect target carries {port} for the
  // feed script to fill in.
  startFeed({"--redirect", "/moved" + versionFile + "=https://127.0.0.1:{port}" + versionFile,  //
             "--redirect", "/plain" + versionFile + "=" + toPlain});
  publish("1.0\n", printsVersion("1.0"));
  write_file(installed_, "installed", 0755);

  Updater u = settings();
  u.AssetBase = feed_.url("/moved/kiosk");
  Result r;
  auto st = check(u, r);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.Message, "already up to date");
  EXPECT_EQ(feed_.requests(), (std::vector<std::string>{"/moved" + versionFile, versionFile}));

  u.AssetBase = feed_.url("/plain/kiosk");
  st = check(u, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Get \"" + feed_.url("/plain" + versionFile) + "\": "))
      << st.error().text();
  // r still held "1.0" from the check before, so the empty value also shows that a new check
  // clears the old result.
  EXPECT_EQ(r.LatestVersion, "");
  // The error alone could also come from a connection that was made and then failed. The listener
  // shows that no connection was attempted.
  EXPECT_FALSE(plain.contacted());
}

TEST_F(UpdaterTest, CertificateOfAnUnknownAuthorityIsRefused) {
  startFeed();
  publish("1.0\n", printsVersion("1.0"));
  Updater u = settings();
  u.CABundle.clear();  // the system's roots only
  Result r;
  auto st = check(u, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("Get \"" + feed_.url(versionFile) + "\": ")) << st.error().text();
  // The handshake fails before a request can be sent, so the feed has nothing to log.
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{});
}

TEST_F(UpdaterTest, MissingInstalledBinaryFailsBeforeAnythingIsWritten) {
  startFeed();
  publish("2.0\n", printsVersion("2.0"));
  // The directory exists and just the binary is missing. The check fails on that after it has
  // requested the binary, and must still leave the directory empty.
  std::filesystem::create_directories(tmp_ / "bin");
  Result r;
  auto st = check(settings(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "stat " + installed_ + ": no such file or directory");
  EXPECT_EQ(feed_.requests(), (std::vector<std::string>{versionFile, binaryFile + "?v=2.0"}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp_ / "bin"));
}

TEST_F(UpdaterTest, HangingProbeIsKilledAtTenSeconds) {
  startFeed();
  // exec replaces the shell with sleep, so the process that gets killed is the sleep itself and no
  // child of a shell is left running. This test takes the full ten seconds, because a whole check
  // uses the default limit of binaryVersion.
  publish("2.0\n", probeScript("exec sleep 60"));
  write_file(installed_, "installed", 0755);
  Result r;
  auto st = check(settings(), r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signal: killed");
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_FALSE(exists(temp_));
}

// Runs one check on a thread of its own; cancels and joins it on the way out.
class BackgroundCheck {
 public:
  explicit BackgroundCheck(Updater u) : u_(std::move(u)) {
    thread_ = std::thread([this] {
      status_ = CheckAndUpdate(u_, cancel_, result_);
      // Stored after status_ is written. A thread that reads true from this atomic also sees the
      // finished status, so status() may be read only once done() has returned true.
      done_ = true;
    });
  }
  ~BackgroundCheck() {
    // Cancelling comes first, as join() would otherwise wait for a stalled check until its 60 s
    // are over. The join is needed because the thread uses the members, and destroying a joinable
    // std::thread ends the program.
    cancel_.cancel();
    thread_.join();
  }
  Cancel& cancel() { return cancel_; }
  bool done() const { return done_; }
  const Status& status() const { return status_; }

 private:
  Updater u_;
  Cancel cancel_{60s};
  Status status_;
  Result result_;
  std::atomic<bool> done_{false};
  // Assigned in the constructor's body, when the other members already exist, since the thread
  // uses them from its first step.
  std::thread thread_;
};

TEST_F(UpdaterTest, OneCheckAtATime) {
  startFeed({"--stall", versionFile});
  publish("2.0\n", printsVersion("2.0"));
  write_file(installed_, "installed", 0755);
  {
    BackgroundCheck first(settings());
    // A logged request proves that the first check is under way, and the stalled answer keeps it
    // there. Without this wait the second check could start first and be the one that runs.
    ASSERT_TRUE(eventually([&] { return feed_.requests().size() == 1; })) << "the first check never asked";

    Result r;
    auto second = check(settings(), r);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "update check already in progress");
    EXPECT_FALSE(first.done());
    EXPECT_EQ(feed_.requests().size(), 1u);
  }
  // Once the first has ended, the next check runs.
  Updater u = settings();
  // A plain http base is refused without a transfer, so this check ends at once with an error of
  // its own and does not hang on the stalling feed.
  u.AssetBase = "http://127.0.0.1:1";
  Result r;
  auto third = check(u, r);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().text(), "update check already in progress");
}

TEST_F(UpdaterTest, CancellationStopsAStalledDownload) {
  startFeed({"--stall", binaryFile});
  publish("2.0\n", printsVersion("2.0"));
  write_file(installed_, "installed", 0755);
  BackgroundCheck running(settings());
  // Two logged requests mean that the version has been read and the binary asked for, so the
  // cancellation hits the second transfer.
  ASSERT_TRUE(eventually([&] { return feed_.requests().size() == 2; })) << "the binary was never asked for";
  // Gives a check that does not really wait for the stalled binary time to end, so that the test
  // of done() after it can fail.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(running.done());

  running.cancel().cancel();
  // The check's own deadline is 60 s away, so ending within one second can only come from the
  // cancellation waking the transfer.
  ASSERT_TRUE(eventually([&] { return running.done(); }, 1s)) << "still running a second after the cancellation";
  ASSERT_FALSE(running.status());
  EXPECT_EQ(running.status().error().text(), "Get \"" + feed_.url(binaryFile) + "?v=2.0\": context canceled");
  EXPECT_EQ(read_file(installed_), "installed");
  EXPECT_FALSE(exists(temp_));
}

TEST_F(UpdaterTest, FeedSlowerThanTheCheckLimitIsAbandoned) {
  for (const std::string& stalled : {versionFile, binaryFile}) {
    SCOPED_TRACE(stalled);
    Feed feed;
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(serveFeed(feed, dir, "2.0\n", printsVersion("2.0"), {"--stall", stalled}));
    write_file(installed_, "installed", 0755);
    Updater u = settings();
    u.AssetBase = feed.url("/kiosk");
    // The second starts to run when the Cancel is made, so this comes after the feed is up;
    // otherwise the feed's start could use it up.
    Cancel limit(1s);
    Result r;
    auto st = CheckAndUpdate(u, limit, r);
    ASSERT_FALSE(st);
    // The beginning of the text depends on which request stalled, so only the end is compared.
    EXPECT_TRUE(st.error().text().ends_with("context deadline exceeded")) << st.error().text();
    EXPECT_EQ(read_file(installed_), "installed");
    EXPECT_FALSE(exists(temp_));
  }
  EXPECT_EQ(systemctlLog(), "");
}

TEST_F(UpdaterTest, VersionProbe) {
  // The member's name matches in any letter case and its value is trimmed. null, a missing member
  // and a blank string all count as an empty version. In the blank case printf turns \\t into \t,
  // which the JSON parser reads as a tab. A nonzero exit status makes the probe fail even when the
  // output was valid.
  const struct {
    const char* name;
    std::string answer;  // shell commands that give the probe's output
    std::string want;    // the version, or the start of the error
    bool ok;
  } cases[] = {
      {"plain", R"(printf '{"version":"1.2"}\n')", "1.2", true},
      {"any letter case, blanks, other members", R"(printf '{"other":[1],"VERSION":" 1.2 "}\n\n')", "1.2", true},
      {"null", "echo null", "downloaded binary returned an empty version", false},
      {"blank", R"(printf '{"version":" \\t "}')", "downloaded binary returned an empty version", false},
      {"member missing", "echo '{}'", "downloaded binary returned an empty version", false},
      {"no output", "true", "", false},
      {"not a string", R"(echo '{"version":1.2}')", "", false},
      {"two values", R"(echo '{"version":"1"} {"version":"2"}')", "", false},
      {"exit status", R"(echo '{"version":"1.2"}'; exit 3)", "exit status 3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp_ / "probe", probeScript(c.answer), 0755);
    Cancel cancel(60s);
    auto got = binaryVersion(tmp_ / "probe", cancel);
    if (c.ok) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      // An empty want: the parser's error, whatever its wording.
      if (!c.want.empty()) {
        EXPECT_EQ(got.error().text(), c.want);
      }
    }
  }
}

TEST_F(UpdaterTest, HangingProbeIsKilledAtItsLimitOrOnCancellation) {
  write_script(tmp_ / "probe", "exec sleep 60");
  {
    Cancel cancel(60s);
    // The probe's limit of 200 ms ends long before the 60 s of cancel. Running into that limit is
    // reported as the kill signal, while a cancellation gives "context canceled", as the second
    // block shows.
    auto got = binaryVersion(tmp_ / "probe", cancel, 200ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "signal: killed");
  }
  {
    Cancel cancel(60s);
    std::thread canceller([&] {
      std::this_thread::sleep_for(200ms);
      cancel.cancel();
    });
    auto got = binaryVersion(tmp_ / "probe", cancel);
    // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
    // thread that is still joinable would end the whole process.
    canceller.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "context canceled");
  }
}

// ---- Signed feeds

// A feed whose binary is signed with minisign keys made for the test. The binary leaves
// a mark file when it is run, so a refused download shows it was never probed.
class SignedUpdateTest : public UpdaterTest {
 protected:
  void SetUp() override {
    UpdaterTest::SetUp();
    keys_ = tmp_ / "keys";
    std::filesystem::create_directories(keys_);
    // a and b are the keys that tests trust, and c signs as a stranger. key_ holds for each name
    // the value that goes into PublicKeys.
    for (const char* name : {"a", "b", "c"}) key_[name] = ruk::testing::makeKeyPair(keys_, name);
    mark_ = tmp_ / "probed";
  }

  // The published binary: answers the probe with version and leaves the mark.
  std::string binary(std::string_view version) const {
    // The mark is created before the answer is printed, so a probe whose answer is then refused
    // would still leave it.
    return probeScript(": > '" + mark_ + "'; printf '%s\\n' '{\"version\":\"" + std::string(version) + "\"}'");
  }

  // Signs the published binary with key name into the feed's signature file.
  void sign(const std::string& name, const std::string& trustedComment) {
    // The signature covers the binary as it is at this moment, so sign() has to follow publish();
    // publishing other content later makes it stale.
    ruk::testing::signFile(keys_, name, tmp_ / ("feed" + binaryFile), trustedComment);
  }

  Updater signedSettings(std::vector<std::string> keys) const {
    Updater u = settings();
    u.PublicKeys = std::move(keys);
    return u;
  }

  std::string keys_;
  std::map<std::string, std::string> key_;
  std::string mark_;
};

TEST_F(SignedUpdateTest, SignedBinaryIsInstalled) {
  startFeed();
  const struct {
    const char* name;
    std::string signer;
    std::vector<std::string> trusted;
  } cases[] = {
      {"one key", "a", {"a"}},
      {"first of two keys", "a", {"a", "b"}},
      {"second of two keys", "b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(tmp_ / "requests.log");
    std::filesystem::remove(mark_);
    write_file(installed_, "installed", 0755);
    publish("2.0\n", binary("2.0"));
    sign(c.signer, "timestamp:1 version=2.0 file:ruk-kiosk-linux-arm");
    std::vector<std::string> keys;
    for (const auto& k : c.trusted) keys.push_back(key_[k]);

    Result r;
    auto st = check(signedSettings(keys), r);
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_TRUE(r.Updated);
    // The refusal test relies on the mark being absent. This shows that a probe which does run
    // leaves one.
    EXPECT_TRUE(exists(mark_)) << "the probe leaves no mark";
    EXPECT_EQ(read_file(installed_), binary("2.0"));
    // The signature is requested after the binary and with the same version parameter.
    EXPECT_EQ(feed_.requests(), (std::vector<std::string>{versionFile, binaryFile + "?v=2.0",
                                                          binaryFile + ".minisig?v=2.0"}));
  }
  // The crypto library was loaded by the checks' children only.
  const std::string maps = read_file("/proc/self/maps").value_or("");
  ASSERT_FALSE(maps.empty());
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos);
}

TEST_F(SignedUpdateTest, BadSignaturesAreRefusedBeforeTheProbe) {
  const std::string sigFile = tmp_ / ("feed" + binaryFile + ".minisig");
  // Each prepare step starts from a properly signed 2.0 and breaks one thing. Version 2.0.1 begins
  // with 2.0, so that case fails if the trusted version is compared by its beginning and not as a
  // whole.
  const struct {
    const char* name;
    std::function<void()> prepare;  // after the binary is published and signed with key a, version 2.0
    std::string want;               // the error's beginning; "{}" stands for the feed's address
  } cases[] = {
      {"untrusted key", [&] { sign("c", "version=2.0"); }, "signature was made with key "},
      {"changed byte",
       [&] {
         // Still a program that would run and leave the mark.
         std::string b = binary("2.0");
         // Both texts have the same length and the script still runs, so neither the size nor the
         // probe would give the change away.
         b.replace(b.find("exit 9"), 6, "exit 8");
         write_file(tmp_ / ("feed" + binaryFile), b);
       },
       "signature does not match the file"},
      {"another trusted version", [&] { sign("a", "version=2.0.1"); },
       "signature is not for version \"2.0\": trusted comment \"version=2.0.1\""},
      {"no trusted version", [&] { sign("a", "release 2.0"); }, "signature is not for version \"2.0\""},
      {"missing signature file", [&] { std::filesystem::remove(sigFile); },
       "signature: GET {}" + binaryFile + ".minisig?v=2.0: 404 "},
      {"truncated signature file",
       [&] {
         std::string text = read_file(sigFile).value_or("");
         write_file(sigFile, text.substr(0, text.size() / 2));
       },
       "signature file "},
      {"signature file too large", [&] { write_file(sigFile, std::string(20000, 'x')); },
       "signature file is too large"},
      {"no crypto library", [&] { setenv("RUK_KIOSK_CRYPTO_LIBRARY", "libruk-missing.so.9", 1); },
       "signature check: could not load the crypto library: load libruk-missing.so.9: "},
  };
  startFeed();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(installed_, "installed", 0755);
    publish("2.0\n", binary("2.0"));
    sign("a", "version=2.0");
    // Set before prepare() and kept for the whole case, because the last case overwrites the
    // variable with a plain setenv; the scope's end puts the earlier value back.
    ruk::testing::ScopedEnv crypto("RUK_KIOSK_CRYPTO_LIBRARY", "");
    c.prepare();

    Result r;
    auto st = check(signedSettings({key_["a"], key_["b"]}), r);
    ASSERT_FALSE(st);
    std::string want = c.want;
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, feed_.url());
    EXPECT_TRUE(st.error().text().starts_with(want)) << st.error().text();
    EXPECT_FALSE(exists(mark_)) << "the binary was run";
    EXPECT_FALSE(r.Updated);
    EXPECT_EQ(read_file(installed_), "installed");
    EXPECT_FALSE(exists(temp_));
  }
  EXPECT_EQ(systemctlLog(), "");
}

TEST_F(SignedUpdateTest, UnreadableKeysFailEveryCheckBeforeAnyDownload) {
  startFeed();
  publish("2.0\n", binary("2.0"));
  sign("a", "version=2.0");
  write_file(installed_, "installed", 0755);
  // An empty key list alone means that no signature is checked, so KeyError has to take effect
  // even when there are no keys.
  Updater u = signedSettings({});
  u.KeyError = "open /etc/keys.pub: no such file or directory";
  Result r;
  auto st = check(u, r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "signature: open /etc/keys.pub: no such file or directory");
  EXPECT_EQ(feed_.requests(), std::vector<std::string>{});
  EXPECT_EQ(read_file(installed_), "installed");
}

TEST(VersionedURL, SetsTheVersionParameter) {
  // The parameters come out sorted by name, and equal names keep their order: z=1&b=2&b=1 becomes
  // b=2&b=1&v=1.2&z=1. Each v already present gives way to the new one, and a fragment stays at
  // the end. The query is encoded anew, so %20 and + both end up as +, and é becomes its UTF-8
  // bytes %C3%A9. The version is trimmed first.
  const struct {
    std::string_view url, version, want;
  } cases[] = {
      {"https://h/kiosk/ruk-kiosk-linux-arm", "1.2", "https://h/kiosk/ruk-kiosk-linux-arm?v=1.2"},
      {"https://h/a?z=1&b=2&b=1", "1.2", "https://h/a?b=2&b=1&v=1.2&z=1"},
      {"https://h/a?v=0.9&x=y&v=1", "2", "https://h/a?v=2&x=y"},
      {"https://h/a?q=a%20b+c", "1", "https://h/a?q=a+b+c&v=1"},
      {"https://h/a", " 1.2 beta\n", "https://h/a?v=1.2+beta"},
      {"https://h/a", "1&x=/é", "https://h/a?v=1%26x%3D%2F%C3%A9"},
      {"https://h/a#top", "1", "https://h/a?v=1#top"},
      // Addresses that do not parse come back unchanged.
      {"https://h/%zz", "1", "https://h/%zz"},
      {":no-scheme", "1", ":no-scheme"},
      {"https://h/a\x7f", "1", "https://h/a\x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionedURL(c.url, c.version), c.want) << c.url;
}

}  // namespace
}  // namespace ruk::updater

// Downloads and signature checks run this program again as their child (see fetchCommand, verifyCommand).
int main(int argc, char** argv) {
  // This has to come before GoogleTest is set up. A child that went on to the tests would run the
  // whole suite, and the checks in it would start further children.
  if (argc > 1 && std::string_view(argv[1]) == ruk::updater::fetchCommand) return ruk::updater::fetchMain(argc, argv);
  if (argc > 1 && std::string_view(argv[1]) == ruk::updater::verifyCommand) return ruk::updater::verifyMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
