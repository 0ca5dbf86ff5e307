// The configuration API over real sockets, with the browser's arguments file in a
// temporary directory and a fake systemctl first on PATH.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/platform/fs.hpp"
#include "internal/config/config.hpp"
#include "internal/kiosk/server.hpp"
#include "tests/support/server_fixture.hpp"
#include "tests/support/test_files.hpp"

namespace ruk::kiosk {
namespace {

using namespace testkit;
using ruk::testing::read_file;

// Drives the configuration API through a running server and checks three results of a save: the
// stored record, the browser's arguments file, and the systemctl calls a changed argument list
// starts. The fixture's fake systemctl appends its arguments to a "calls" file, each in brackets,
// so a browser restart reads back as this string. Restarts run after the reply, so tests poll for
// them, and show that none happened by making a later save that must restart and then comparing
// the whole list of calls. Small files next to the fake script can hold a call or make it fail.
const std::string kRestart = "[restart][ruk-kiosk-browser.service]";

// The temporary stream is closed at the end of the statement, so the text is complete on return
// and the fake systemctl can be steered by files made this way. A file that cannot be opened goes
// unreported; the parent directory has to exist.
void write_text(const std::string& path, std::string_view text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Permission bits with set-id and sticky bits, without the file type. A path that cannot be
// examined gives 0, which differs from the modes the tests expect, so a missing file fails the
// comparison.
unsigned mode_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A record as a client would send it, with a time of its own that the save replaces.
std::string body_with(std::string name, std::vector<std::string> args) {
  config::Config c;
  // Must not be empty: the store refuses a record without it ("kioskId is required") and nothing
  // would be saved.
  c.KioskID = "front-desk";
  c.Name = std::move(name);
  c.ChromiumArgs = std::move(args);  // an empty list leaves the member out
  c.LastModifiedAt = *config::parse_rfc3339("2001-02-03T04:05:06Z");
  return config::to_json(c);
}

// Replies end with a line feed that the data of a config event does not carry. One is taken off so
// that the two can be compared.
std::string json_of(const Answer& a) {
  std::string body = a.body;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

// Standard error sent to a file while it lives.
class StderrCapture {
 public:
  // Works on the descriptor, not on a stream object, so it catches what any thread of the process
  // writes to standard error. The former target is kept as a duplicate, since dup2 closes the
  // descriptor it replaces.
  explicit StderrCapture(std::string path) : path_(std::move(path)) {
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Puts the former target back before closing the duplicate, which is the last handle held on it
  // here.
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Reads the file anew at each call, so it can be polled while the server is still logging.
  std::string text() const { return read_file(path_).value_or(""); }

 private:
  std::string path_;
  int saved_ = -1;
};

// Puts the fake systemctl in place around the base fixture. PATH is changed before the base set-up
// and put back after the base tear-down, because changing the environment can race with threads
// that read it.
class ConfigApiTest : public ServerFixture {
 protected:
  void SetUp() override {
    std::string tmpl = ::testing::TempDir() + "ruk-fake-XXXXXX";
    // mkdtemp replaces the X characters in the string itself, so tmpl holds the real directory
    // name afterwards. On failure fake_ stays empty, which TearDown checks before removing
    // anything.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    fake_ = tmpl;
    // Logs its arguments in one write, then, when asked to, waits for "go" and
    // exits with the status found in "status".
    const std::string script =
        "#!/bin/sh\n"
        "printf '%s\\n' \"$(printf '[%s]' \"$@\")\" >> '" + fake_ + "/calls'\n"
        "if [ -e '" + fake_ + "/hold' ]; then\n"
        "  i=0\n"
        "  while [ ! -e '" + fake_ + "/go' ] && [ $i -lt 500 ]; do sleep 0.01; i=$((i+1)); done\n"
        "fi\n"
        "if [ -e '" + fake_ + "/status' ]; then exit \"$(cat '" + fake_ + "/status')\"; fi\n"
        "exit 0\n";
    // The call is logged before the hold, so a test can see a restart that has started but not
    // ended. The hold gives up after 500 sleeps of 0.01 s, roughly 5 s: a test that stops early
    // does not leave the script waiting for "go", and the wait stays below the 10 s limit of
    // restartBrowserUnit.
    write_text(fake_ + "/systemctl", script);
    ::chmod((fake_ + "/systemctl").c_str(), 0755);
    // An unset PATH is kept apart from an empty one, so that TearDown can restore either exactly.
    const char* path = std::getenv("PATH");
    old_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    ::setenv("PATH", (fake_ + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    ServerFixture::SetUp();
  }

  void TearDown() override {
    ServerFixture::TearDown();
    if (old_path_) {
      ::setenv("PATH", old_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    // A restart still running may be writing its log line.
    std::error_code ignored;
    if (!fake_.empty()) std::filesystem::remove_all(fake_, ignored);
  }

  void ConfigureServer(Server& s) override { s.SetChromiumArgsPath(args_path()); }

  // In a directory that does not exist yet.
  std::string args_path() const { return dir_ + "/browser/chromium-args"; }

  // One entry per call, in the order the script logged them. No "calls" file yet means no call,
  // hence an empty list.
  std::vector<std::string> restarts() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(fake_ + "/calls").value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waits until at least n restarts were started, then returns every call made.
  std::vector<std::string> wait_restarts(std::size_t n) {
    // The outcome of the wait is not reported: after a timeout the shorter list is returned and
    // the caller's comparison fails. The list may also hold more than n entries, which is how a
    // surplus restart is noticed.
    eventually([&] { return restarts().size() >= n; });
    return restarts();
  }

  std::optional<Answer> put(std::string_view body) { return call("PUT", "/api/config", body); }

  std::string fake_;
  std::optional<std::string> old_path_;
};

TEST_F(ConfigApiTest, GetRepliesWithTheStoredRecordCompactly) {
  auto a = call("GET", "/api/config");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(a->header("Content-Type"), "application/json");
  EXPECT_EQ(a->body, config::to_json(store_->Get()) + "\n");
  // The first line feed is also the last character, so the JSON takes a single line.
  EXPECT_EQ(a->body.find('\n'), a->body.size() - 1);
  ExpectSecurityHeaders(*a);
}

TEST_F(ConfigApiTest, PutAndPostReplaceTheWholeRecord) {
  // The second save leaves out what the first one set: nothing of it is merged in.
  struct Case {
    const char* method;
    std::string body;
    std::string name;
    std::string management_url;
  };
  // The first body has blanks to trim and an empty frameUrl that becomes about:blank. The second
  // omits managementUrl, which must then be empty instead of keeping the address the first save
  // stored.
  const Case cases[] = {
      {"PUT",
       R"({"kioskId":" hall ","name":"  Front desk  ","frameUrl":"","managementUrl":"https://admin.example/",)"
       R"("lastModifiedAt":"2001-02-03T04:05:06Z"})",
       "Front desk", "https://admin.example/"},
      {"POST", R"({"kioskId":"hall","name":"Back office","lastModifiedAt":"2001-02-03T04:05:06Z"})", "Back office",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto a = call(c.method, "/api/config", c.body);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK") << a->body;
    EXPECT_EQ(a->header("Content-Type"), "application/json");

    config::Config stored = store_->Get();
    EXPECT_EQ(a->body, config::to_json(stored) + "\n");
    EXPECT_EQ(stored.KioskID, "hall");
    EXPECT_EQ(stored.Name, c.name);
    EXPECT_EQ(stored.FrameURL, "about:blank");
    EXPECT_EQ(stored.ManagementURL, c.management_url);
    EXPECT_TRUE(stored.ChromiumArgs.empty());
    EXPECT_NE(format_rfc3339(stored.LastModifiedAt), "2001-02-03T04:05:06Z");
    EXPECT_FALSE(stored.LastModifiedAt.is_unset());

    // The same record has to come back from memory, from the configuration file and from a later
    // GET.
    auto on_disk = read_file(store_->Path());
    ASSERT_TRUE(on_disk.has_value());
    auto from_file = config::parse_config(*on_disk);
    ASSERT_TRUE(from_file.has_value());
    EXPECT_EQ(*from_file, stored);
    auto again = call("GET", "/api/config");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->body, a->body);
  }
}

TEST_F(ConfigApiTest, OtherMethodsAreRefused) {
  const config::Config before = store_->Get();
  // Method names are compared with their case, so "put" is refused although "PUT" saves. HEAD is
  // not treated as a GET, and its body is not checked because a reply to HEAD carries none.
  for (const char* method : {"PATCH", "HEAD", "put", "post", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    // The body would be a valid save that changes the name and the arguments, so a method let
    // through by mistake shows in the checks after the loop.
    auto a = call(method, "/api/config", body_with("Changed", {"--x"}));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 405 Method Not Allowed");
    EXPECT_EQ(a->header("Allow"), "GET, PUT, POST");
    if (std::string_view(method) != "HEAD") {
      EXPECT_EQ(a->body, "{\"error\":\"method not allowed\"}\n");
    }
  }
  EXPECT_EQ(store_->Get(), before);
  EXPECT_FALSE(read_file(args_path()).has_value());
}

TEST_F(ConfigApiTest, RefusedBodiesChangeNothing) {
  const config::Config before = store_->Get();
  const std::string before_file = read_file(store_->Path()).value_or("");
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  };
  // Two stages refuse these. Text that does not decode gets "invalid JSON" from saveConfig, while
  // "null" and the relative frameUrl decode and are turned down by the store, whose error text
  // becomes the reply. The last case also carries a new argument, so going on after the refusal
  // would leave an arguments file or a restart behind.
  const Case cases[] = {
      {"null", "null", "kioskId is required"},
      {"empty", "", "invalid JSON"},
      {"not JSON", "{\"kioskId\":", "invalid JSON"},
      {"fractional duration",
       R"({"kioskId":"k","contents":[{"url":"https://a.example/","durationSeconds":2.5}]})", "invalid JSON"},
      {"number for a text", R"({"kioskId":5})", "invalid JSON"},
      {"invalid record", R"({"kioskId":"k","frameUrl":"relative/path","chromiumArgs":["--new"]})",
       "frameUrl must be an absolute URL or about:blank"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = put(c.body);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->status_line, "HTTP/1.1 400 Bad Request");
    EXPECT_EQ(a->body, "{\"error\":\"" + c.error + "\"}\n");
  }
  EXPECT_EQ(store_->Get(), before);
  EXPECT_EQ(read_file(store_->Path()), before_file);
  EXPECT_FALSE(read_file(args_path()).has_value());

  // A save that does restart: the only call made.
  ASSERT_EQ(put(body_with("Marker", {"--marker"}))->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(wait_restarts(1), std::vector<std::string>{kRestart});
}

TEST_F(ConfigApiTest, ArgumentsFileContentAndMode) {
  // The modes checked below depend on the process-wide umask: under 077, a file created with 0644
  // would end up as 0600. The destructor restores the old value even when an ASSERT leaves the
  // test early.
  struct Umask {
    mode_t saved = ::umask(022);
    ~Umask() { ::umask(saved); }
  } umask022;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string content;
  };
  // Only the ends of an entry are trimmed, so an inner line break stays and one entry fills two
  // lines. When no entry is left, the file is still written, with no content.
  const Case cases[] = {
      {"trimmed, blanks left out", {"--kiosk", "   ", "  --no-first-run  "}, "--kiosk\n--no-first-run\n"},
      {"line break kept", {" --title=a\nb "}, "--title=a\nb\n"},
      {"nothing left", {"", " \t"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = put(body_with("Hall", c.args));
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK") << a->body;
    EXPECT_EQ(read_file(args_path()), c.content);
  }
  // Created with its directory; an existing file keeps its mode.
  EXPECT_EQ(mode_of(platform::parent_dir(args_path())), 0755u);
  EXPECT_EQ(mode_of(args_path()), 0644u);
  ::chmod(args_path().c_str(), 0600);
  ASSERT_EQ(put(body_with("Hall", {"--kiosk"}))->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(read_file(args_path()), "--kiosk\n");
  // The 0644 passed by writeChromiumArgs counts only when the file is created. The changed content
  // above proves that this save did replace the file.
  EXPECT_EQ(mode_of(args_path()), 0600u);
}

TEST_F(ConfigApiTest, BrowserRestartsOnlyWhenTheArgumentListChanges) {
  struct Step {
    const char* name;
    std::string body;
    std::string content;
    bool restart;
  };
  // Each step is compared with the record the step before it stored. Appending "" goes from two
  // entries to three, so the browser restarts although the file content stays the same; turning ""
  // into "  " keeps three entries that are equal once trimmed, so it does not. A missing member
  // and an empty list both store no entries.
  const Step steps[] = {
      {"new list", body_with("Hall", {"--kiosk", "--no-first-run"}), "--kiosk\n--no-first-run\n", true},
      {"same entries with blanks around", body_with("Hall", {" --kiosk", "--no-first-run\t"}),
       "--kiosk\n--no-first-run\n", false},
      {"empty entry appended", body_with("Hall", {"--kiosk", "--no-first-run", ""}), "--kiosk\n--no-first-run\n",
       true},
      {"blank entry for empty one", body_with("Hall", {"--kiosk", "--no-first-run", "  "}),
       "--kiosk\n--no-first-run\n", false},
      {"no chromiumArgs member", body_with("Hall", {}), "", true},
      {"empty list", R"({"kioskId":"front-desk","chromiumArgs":[]})", "", false},
      {"entry changed", body_with("Hall", {"--kiosk=1"}), "--kiosk=1\n", true},
  };
  // Counts the restarts due so far and ends at 4, for the first, third, fifth and seventh steps.
  std::size_t expected = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Junk in the file shows whether the save rewrote it.
    if (read_file(args_path())) write_text(args_path(), "junk\n");
    auto a = put(s.body);
    ASSERT_TRUE(a.has_value());
    ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK") << a->body;
    EXPECT_EQ(read_file(args_path()), s.content);
    // A restart that should not have happened shows up at the next expected one;
    // the last step is one.
    if (s.restart) {
      ++expected;
      EXPECT_EQ(wait_restarts(expected), std::vector<std::string>(expected, kRestart));
    }
  }
}

class ConfigApiWithoutArgsFileTest : public ConfigApiTest {
 protected:
  // With no path set, writeChromiumArgs reports success without touching the disk, and the save
  // goes on to the change test.
  void ConfigureServer(Server&) override {}
};

// The decision to restart comes from comparing the two records, not from the file, so it holds
// without one. The directory listing also shows that no temporary file stays behind.
TEST_F(ConfigApiWithoutArgsFileTest, ChangedArgumentsStillRestartTheBrowser) {
  auto a = put(body_with("Hall", {"--other"}));
  ASSERT_TRUE(a.has_value());
  ASSERT_EQ(a->status_line, "HTTP/1.1 200 OK") << a->body;
  EXPECT_EQ(wait_restarts(1), std::vector<std::string>{kRestart});
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigApiTest, FailedRestartIsLoggedAfterTheReply) {
  // Both files must exist before the save, since the script looks for "hold" right after logging
  // its call and for "status" just before it exits.
  write_text(fake_ + "/hold", "");
  write_text(fake_ + "/status", "1\n");
  StderrCapture captured(fake_ + "/stderr");

  auto a = put(body_with("Hall", {"--other"}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 200 OK");
  // The reply came while systemctl is still held.
  EXPECT_EQ(wait_restarts(1), std::vector<std::string>{kRestart});
  EXPECT_EQ(captured.text(), "");

  write_text(fake_ + "/go", "");
  const std::regex line(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d browser restart failed: exit status 1\n)");
  EXPECT_TRUE(eventually([&] { return !captured.text().empty(); }));
  // Let a line still being written finish.
  EXPECT_TRUE(eventually([&] { return captured.text().ends_with("\n"); }));
  // The match covers the whole capture, so a second line or any other output fails it.
  EXPECT_TRUE(std::regex_match(captured.text(), line)) << captured.text();
}

TEST_F(ConfigApiTest, UnwritableArgumentsFileKeepsTheSaveButSendsNoEvent) {
  // The file's directory cannot be made: a regular file holds its name.
  const std::string blocker = platform::parent_dir(args_path());
  write_text(blocker, "not a directory");

  Conn stream(port());
  ASSERT_TRUE(stream.send(get("/api/events")));
  ASSERT_TRUE(stream.stream_head().has_value());
  // The event that opens the stream is taken off first, so the next one read can only stem from
  // what the test does afterwards.
  ASSERT_TRUE(stream.next_event().has_value());

  auto a = put(body_with("Kept", {"--kept"}));
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(a->body, "{\"error\":\"mkdir " + blocker + ": not a directory\"}\n");
  // The store saves before the arguments file is written, and a failure there does not undo it:
  // the client gets a 500, yet the new record stands in memory and on disk.
  const config::Config stored = store_->Get();
  EXPECT_EQ(stored.Name, "Kept");
  EXPECT_EQ(config::parse_config(read_file(store_->Path()).value_or("")), stored);

  // The next event on the stream is a later command, not the configuration.
  ASSERT_TRUE(live_->run_on_loop([this] { server_->hub().publishCommand("marker"); }));
  EXPECT_EQ(stream.next_event(), std::string("event: command\ndata: {\"type\":\"marker\"}\n\n"));

  // Once the file can be written, a save that changes the list restarts the browser
  // once: the failed save started nothing.
  std::filesystem::remove(blocker);
  // The arguments have to differ from "--kept". That list is already stored despite the 500, so
  // sending it again would not count as a change and would start no restart.
  auto b = put(body_with("Kept", {"--later"}));
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(b->status_line, "HTTP/1.1 200 OK") << b->body;
  EXPECT_EQ(stream.next_event(), "event: config\ndata: " + json_of(*b) + "\n\n");
  EXPECT_EQ(read_file(args_path()), "--later\n");
  EXPECT_EQ(wait_restarts(1), std::vector<std::string>{kRestart});
}

// Eight connections save at the same time, each sending its next record once the last is answered.
// Which save ends up last is not known, so every record carries a unique name such as "t3-7" and
// the matching argument "--id=t3-7".
TEST_F(ConfigApiTest, ConcurrentSavesEndInAgreement) {
  constexpr int kThreads = 8, kSaves = 10;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Conn conn(port());
      for (int i = 0; i < kSaves; ++i) {
        std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!conn.send(request("PUT", "/api/config", body_with(id, {"--id=" + id})))) return;
        auto a = conn.next();
        if (a && a->status_line == "HTTP/1.1 200 OK") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  // A worker whose connection fails just stops, and the total then falls short of 80. The restart
  // count at the end relies on all of them having been stored.
  ASSERT_EQ(ok.load(), kThreads * kSaves);

  auto a = call("GET", "/api/config");
  ASSERT_TRUE(a.has_value());
  auto served = config::parse_config(json_of(*a));
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(config::parse_config(read_file(store_->Path()).value_or("")), *served);
  // If reading, storing and writing the file could interleave between saves, the file might carry
  // the id of a different save than the stored record.
  EXPECT_EQ(read_file(args_path()), "--id=" + served->Name + "\n");
  // Every save changed the list it replaced.
  EXPECT_EQ(wait_restarts(kThreads * kSaves).size(), static_cast<std::size_t>(kThreads * kSaves));
}

TEST(ChromiumArgsChanged, ComparesLengthsAndTrimmedEntries) {
  using Args = std::vector<std::string>;
  struct Case {
    Args previous, next;
    bool changed;
  };
  // Order, letter case and inner blanks count as changes; blanks at the ends do not. An empty list
  // against one empty entry is a change by length alone, 0 against 1, even though both give an
  // empty arguments file.
  const Case cases[] = {
      {{}, {}, false},
      {{"--a"}, {"--a"}, false},
      {{" --a "}, {"--a\t"}, false},
      {{"--a", ""}, {"--a", "  "}, false},
      {{"--a"}, {"--a", ""}, true},
      {{}, {""}, true},
      {{"--a", "--b"}, {"--b", "--a"}, true},
      {{"--a b"}, {"--a  b"}, true},
      {{"--a"}, {"--A"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chromiumArgsChanged(c.previous, c.next), c.changed)
        << ::testing::PrintToString(c.previous) << " -> " << ::testing::PrintToString(c.next);
  }
}

}  // namespace
}  // namespace ruk::kiosk
