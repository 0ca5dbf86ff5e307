/*
 * Tests the address builder from a table, and the search and start of the browser against real
 * files. Temporary directories hold the candidates, PATH is replaced for a scope, and shell
 * scripts stand in for the browser and write down their arguments. The launcher does not wait for
 * the process, so the tests reap the returned pid before they read that record.
 */
#include "cmd/ruk-kiosk/launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/test_files.hpp"

namespace ruk::cli {
namespace {

using ruk::testing::read_file;
using ruk::testing::ScopedEnv;
using ruk::testing::TempDir;
using ruk::testing::write_file;
using ruk::testing::write_script;

TEST(KioskViewURL, FromListenAddress) {
  const struct {
    std::string_view listen, want;
  } cases[] = {
      {":80", "http://localhost:80/kiosk/view"},
      {":8080", "http://localhost:8080/kiosk/view"},
      {"", "http://localhost:80/kiosk/view"},
      {"127.0.0.1:8080", "http://localhost:8080/kiosk/view"},
      {"localhost:9000", "http://localhost:9000/kiosk/view"},
      {"127.0.0.1:", "http://localhost:80/kiosk/view"},
      {"8080", "http://localhost:8080/kiosk/view"},
      {"0.0.0.0:80", "http://0.0.0.0:80/kiosk/view"},
      {"192.168.1.10:80", "http://192.168.1.10:80/kiosk/view"},
      {"[::1]:80", "http://[::1]:80/kiosk/view"},
  };
  for (const auto& c : cases) EXPECT_EQ(kioskViewURL(c.listen), c.want) << "listen " << c.listen;
}

// Moves the process into a directory for a scope, because relative and empty PATH entries are
// resolved against the working directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    if (::getcwd(buf, sizeof buf)) old_ = buf;
    if (::chdir(dir.c_str()) != 0) ADD_FAILURE() << "chdir " << dir;
  }
  ~ScopedCwd() { (void)!::chdir(old_.c_str()); }

 private:
  std::string old_;
};

class LauncherTest : public ::testing::Test {
 protected:
  // A stand-in browser that records each argument on a line of its own, in brackets so
  // blanks stay visible, in <path>.args.
  void fake_browser(const std::string& path) {
    // The quoted "$@" keeps every argument whole, so an empty one is recorded as []. The path
    // stands in single quotes in the script and so must not contain one itself.
    write_script(path, "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" + path + ".args'");
  }

  // The arguments the browser at path was started with, once it has ended.
  std::vector<std::string> started_with(const std::string& path, int pid) {
    // The script has to end first, or the record could be read half written.
    auto status = ruk::testing::reap(pid);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "browser did not end cleanly";
    std::vector<std::string> args;
    auto text = read_file(path + ".args");
    if (!text) {
      ADD_FAILURE() << path << " was not started";
      return args;
    }
    std::size_t start = 0;
    // Relies on every line ending in a line break, which the script's printf writes. For "[--b]"
    // the brackets are cut off by taking 3 of the 5 characters from index 1. An argument that held
    // a line break would be split in two, so the cases use none.
    while (start < text->size()) {
      std::size_t eol = text->find('\n', start);
      std::string line = text->substr(start, eol - start);
      args.push_back(line.substr(1, line.size() - 2));
      start = eol + 1;
    }
    return args;
  }

  // The fixture is built anew for each test, so no test sees another's files.
  TempDir tmp_;
};

// Each case lays out its own small tree and PATH and names the one file that must be found. Decoys
// that differ in name, order, kind or mode show which rule decided.
TEST_F(LauncherTest, DefaultChromiumPathSearch) {
  enum Kind { exe, plain, dir };
  struct File {
    std::string path;
    Kind kind;
  };
  const struct {
    const char* name;
    std::vector<File> files;  // below a fresh directory, which is also the working directory
    std::string path;         // PATH, "{}" standing for that directory
    std::string want;         // below that directory; empty: nothing found
  } cases[] = {
      {"only chromium-browser", {{"a/chromium-browser", exe}}, "{}/a", "a/chromium-browser"},
      {"names in order before directories", {{"a/chrome", exe}, {"b/chromium", exe}}, "{}/a:{}/b", "b/chromium"},
      {"directories in order for one name", {{"a/chromium", exe}, {"b/chromium", exe}}, "{}/a:{}/b", "a/chromium"},
      {"directory and non-executable file passed over",
       {{"a/chromium", dir}, {"b/chromium", plain}, {"c/chromium", exe}},
       "{}/a:{}/b:{}/c",
       "c/chromium"},
      // A first match through a relative entry rules that name out, even when an
      // absolute entry further on has it too.
      {"empty entry", {{"chromium", exe}, {"abs/chromium", exe}, {"abs/chrome", exe}}, ":{}/abs", "abs/chrome"},
      {"relative entry", {{"rel/chromium", exe}, {"abs/chromium", exe}, {"abs/chrome", exe}}, "rel:{}/abs", "abs/chrome"},
      {"relative entry after the match", {{"rel/chromium", exe}, {"abs/chromium", exe}}, "{}/abs:rel", "abs/chromium"},
      {"nothing found", {{"a/chromium", plain}, {"a/firefox", exe}}, "{}/a", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir case_dir;
    // Declared after the temporary directory, so it is destroyed first and the process leaves the
    // directory before that object goes away.
    ScopedCwd in_case(case_dir.path());
    for (const File& f : c.files) {
      if (f.kind == dir) {
        std::filesystem::create_directories(case_dir / f.path);
      } else {
        // Both kinds of file have the same content, so only the mode tells an executable from one
        // that must be passed over.
        write_file(case_dir / f.path, "#!/bin/sh\n", f.kind == exe ? 0755 : 0644);
      }
    }
    std::string path = c.path;
    // Replaces every placeholder: with the directory /tmp/x, "{}/a:{}/b" becomes
    // "/tmp/x/a:/tmp/x/b".
    for (std::size_t at; (at = path.find("{}")) != std::string::npos;) path.replace(at, 2, case_dir.path());
    ScopedEnv env("PATH", path);
    // An expected empty result is compared as it is and not joined to the directory.
    EXPECT_EQ(defaultChromiumPath(), c.want.empty() ? "" : case_dir / c.want);
  }
}

// A blank configured path, even one of only spaces and a tab, must lead to the search, while
// blanks in the arguments must survive untouched. The address has to follow the arguments even
// when there are none.
TEST_F(LauncherTest, StartsDefaultBrowserWithConfiguredArgumentsAndAddressLast) {
  const std::string browser = tmp_ / "bin/chromium-browser";
  fake_browser(browser);
  // PATH is cut down to this one directory, so a browser installed on the machine cannot be picked
  // up.
  ScopedEnv env("PATH", tmp_ / "bin");
  const std::string url = kioskViewURL(":80");

  const struct {
    const char* name;
    std::string chromiumPath;
    std::vector<std::string> args;
    std::vector<std::string> want;
  } cases[] = {
      {"default configuration",
       "",
       config::DefaultConfig().ChromiumArgs,
       {"--kiosk", "--no-first-run", "--disable-infobars", "--autoplay-policy=no-user-gesture-required",
        "--alsa-output-device=plughw:1,0", "http://localhost:80/kiosk/view"}},
      {"entries exactly as stored, blank path", " \t ", {" --a ", "", "  ", "--b"},
       {" --a ", "", "  ", "--b", "http://localhost:80/kiosk/view"}},
      {"no arguments", "", {}, {"http://localhost:80/kiosk/view"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a start that failed to run the script could pass on the previous case's
    // record.
    std::filesystem::remove(browser + ".args");
    config::Config cfg = config::DefaultConfig();
    cfg.ChromiumPath = c.chromiumPath;
    cfg.ChromiumArgs = c.args;
    auto pid = launchChromium(cfg, url);
    // Stops the test here on failure, because the pid is dereferenced next.
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(started_with(browser, *pid), c.want);
  }
}

TEST_F(LauncherTest, ConfiguredPathWinsOverTheSearch) {
  // A decoy that the default search would find; it must stay unused.
  fake_browser(tmp_ / "bin/chromium");
  const std::string own = tmp_ / "bin/kiosk-browser";
  fake_browser(own);
  ScopedEnv env("PATH", tmp_ / "bin");

  // The first form is a full path with blanks around it, which must be trimmed; the second is a
  // bare name that has to be looked up on PATH.
  for (std::string configured : {" " + own + " ", std::string("kiosk-browser")}) {
    SCOPED_TRACE(configured);
    std::filesystem::remove(own + ".args");
    config::Config cfg = config::DefaultConfig();
    cfg.ChromiumPath = configured;
    cfg.ChromiumArgs = {"--x"};
    auto pid = launchChromium(cfg, "http://localhost:1/kiosk/view");
    ASSERT_TRUE(pid) << pid.error().text();
    EXPECT_EQ(started_with(own, *pid), (std::vector<std::string>{"--x", "http://localhost:1/kiosk/view"}));
  }
  // No record means the decoy was not started in either round.
  EXPECT_FALSE(ruk::testing::exists(tmp_ / "bin/chromium.args"));
}

TEST_F(LauncherTest, FailsWhenNoBrowserCanBeStarted) {
  std::filesystem::create_directories(tmp_ / "empty");
  ScopedEnv env("PATH", tmp_ / "empty");
  config::Config cfg = config::DefaultConfig();

  auto none = launchChromium(cfg, "http://localhost:80/kiosk/view");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "executable file not found in $PATH");

  // The path contains slashes, so it skips the PATH lookup and the error has to come from starting
  // it. The failure must reach the caller and name the path.
  const std::string missing = tmp_ / "no-such-browser";
  cfg.ChromiumPath = missing;
  auto absent = launchChromium(cfg, "http://localhost:80/kiosk/view");
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().text().find(missing), std::string::npos) << absent.error().text();
}

}  // namespace
}  // namespace ruk::cli
