/*
 * Checks everything on the command line before it touches standard input, then reads the password
 * twice, hashes it, wipes the typed text and only then changes the file system. The file gets one
 * line, the user name and the hash joined by a colon. Prompts and messages all go to standard
 * error. Help returns 0 without writing, and a refused or failed step returns 2.
 */
#include "cmd/ruk-kiosk/admin_password.hpp"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cmd/ruk-kiosk/flags.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/password_hash.hpp"

namespace ruk::cli {

namespace {

void say(const std::string& text) { std::fwrite(text.data(), 1, text.size(), stderr); }

// Turns terminal echo off for its lifetime when standard input is a terminal.
class NoEcho {
 public:
  NoEcho() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved_) == 0) {
      termios quiet = saved_;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      // TCSAFLUSH throws away input typed but not yet read, so stray keys pressed before the
      // prompt do not become part of the password.
      active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  ~NoEcho() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  bool active() const { return active_; }

 private:
  // Holds real settings only while active_ is true; with piped input it stays zeroed and must not
  // be applied.
  termios saved_{};
  bool active_ = false;
};

// One line of standard input without its line break; nullopt at end of input.
std::optional<std::string> read_line() {
  std::string line;
  // An int, so that EOF stays distinct from a 0xFF byte.
  int c;
  while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  // A last line without a line break still counts: "abc" and then end of input gives "abc", and
  // the next call gives nullopt.
  if (c == EOF && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void wipe(std::optional<std::string>& s) {
  if (s) std::fill(s->begin(), s->end(), '\0');
}

// The colon ends the name in the stored line, and a line break would start a second record. The
// loop reads unsigned bytes so that UTF-8 bytes from 0x80 up are not taken as negative and refused
// as control characters.
bool valid_user(const std::string& user) {
  if (user.empty()) return false;
  for (unsigned char c : user) {
    if (c == ':' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

int setAdminPassword(int argc, char** argv) {
  std::string path;
  FlagSet flags("ruk-kiosk set-admin-password USER");
  flags.text("admin-password-file", &path, default_admin_password_file, "File that holds the admin user and password hash");
  std::vector<std::string> args(argv + 2, argv + argc);
  if (args.empty() || args[0].starts_with('-')) {
    say("usage: ruk-kiosk set-admin-password USER [-admin-password-file PATH]\n");
    return 2;
  }
  // The name is taken off first because flag parsing stops at the first argument that is not a
  // flag.
  std::string user = args[0];
  args.erase(args.begin());
  auto parsed = flags.parse(args);
  if (parsed.outcome == FlagSet::Outcome::help) {
    say(flags.usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::error || !parsed.rest.empty()) {
    say((parsed.outcome == FlagSet::Outcome::error ? parsed.message : "unexpected argument: " + parsed.rest[0]) + "\n" +
        flags.usage());
    return 2;
  }
  if (!valid_user(user)) {
    say("set-admin-password: the user name must not be empty nor hold a colon or control characters\n");
    return 2;
  }

  std::optional<std::string> first, second;
  {
    // Lives only in this block, so echo is back before any message below. The prompts supply line
    // breaks because the Enter key is not echoed.
    NoEcho quiet;
    if (quiet.active()) say("New admin password: ");
    first = read_line();
    if (quiet.active()) say("\nRepeat it: ");
    if (first) second = read_line();
    if (quiet.active()) say("\n");
  }
  // Refusals are recorded rather than returned at once, so that both passwords are wiped on those
  // paths too.
  int status = 0;
  if (!first || first->empty()) {
    say("set-admin-password: the password must not be empty\n");
    status = 2;
  } else if (!second || *first != *second) {
    say("set-admin-password: the two passwords do not match\n");
    status = 2;
  }
  std::optional<Result<std::string>> hash;
  if (status == 0) hash = platform::hashPassword(*first);
  wipe(first);
  wipe(second);
  if (status != 0) return status;
  // The outer optional is filled whenever status is 0; this tests the hashing result inside it.
  if (!*hash) {
    say("set-admin-password: " + hash->error().text() + "\n");
    return 2;
  }

  if (auto st = platform::make_dirs(platform::parent_dir(path)); !st) {
    say("set-admin-password: " + st.error().text() + "\n");
    return 2;
  }
  // An existing file keeps its mode through the atomic write: narrow it first.
  if (struct stat st{}; ::stat(path.c_str(), &st) == 0 && (st.st_mode & 07777) != 0600) {
    if (::chmod(path.c_str(), 0600) != 0) {
      say("set-admin-password: " + Error::from_errno("chmod", path, errno).text() + "\n");
      return 2;
    }
  }
  if (auto st = platform::write_file_atomic(path, user + ":" + **hash + "\n", 0600); !st) {
    say("set-admin-password: " + st.error().text() + "\n");
    return 2;
  }
  say("admin password set for " + user + " in " + path + "\n");
  return 0;
}

}  // namespace ruk::cli
