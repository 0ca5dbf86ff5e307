/*
 * Records an update as key=value lines beside the binary, and undoes one by renaming the kept
 * binary back. Formatting and parsing are pure text work; the read and write functions add the
 * file, and restorePrevious changes the binary first and the record second.
 */
#include "internal/updater/install_state.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "internal/platform/fs.hpp"

namespace ruk::updater {

// For "/opt/app" this gives "/opt/.app.prev" and "/opt/.app.update"; a bare "app" gives names
// relative to the working directory. Staying in one directory lets restorePrevious use a plain
// rename.
InstallPaths InstallPaths::of(const std::string& binary) {
  std::size_t slash = binary.rfind('/');
  std::string dir = slash == std::string::npos ? "" : binary.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? binary : binary.substr(slash + 1);
  return {binary, dir + "." + name + ".prev", dir + "." + name + ".update"};
}

namespace {

// One line per value: line breaks would split it.
std::string one_line(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

std::string formatUpdateState(const UpdateState& s) {
  std::string out;
  out.append("state=").append(one_line(s.state)).append("\n");
  out.append("version=").append(one_line(s.version)).append("\n");
  out.append("previous=").append(one_line(s.previous)).append("\n");
  out.append("starts=").append(std::to_string(s.starts)).append("\n");
  out.append("display=").append(s.displayWasAlive ? "alive" : "").append("\n");
  out.append("reason=").append(one_line(s.reason)).append("\n");
  return out;
}

UpdateState parseUpdateState(std::string_view text) {
  UpdateState s;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    // Without a line break eol is npos and substr takes the rest, so an unfinished last line still
    // counts.
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // Split at the first '=': "reason=a=b" yields "a=b". A repeated key overwrites the earlier
    // value.
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "state") s.state = value;
    else if (key == "version") s.version = value;
    else if (key == "previous") s.previous = value;
    else if (key == "reason") s.reason = value;
    else if (key == "display") s.displayWasAlive = value == "alive";
    else if (key == "starts") {
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The whole value must be a number: "3x", "-1", an empty value and an overflow all give 0.
      s.starts = ec == std::errc() && end == value.data() + value.size() && n >= 0 ? n : 0;
    }
  }
  return s;
}

ruk::Result<UpdateState> readUpdateState(const std::string& path) {
  auto text = platform::read_whole_file(path);
  if (!text) {
    // Only an absent file is the empty state; one that exists but cannot be read stays an error.
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT) return UpdateState{};
    return fail(text.error());
  }
  return parseUpdateState(*text);
}

Status writeUpdateState(const std::string& path, const UpdateState& s) {
  return platform::write_file_atomic(path, formatUpdateState(s), 0644);
}

Status restorePrevious(const InstallPaths& paths, UpdateState& state, const std::string& reason) {
  if (::access(paths.previous.c_str(), F_OK) != 0) return fail(std::string(noPreviousVersion));
  // The rename replaces the binary in one step and uses up the kept copy, so a second call fails
  // with noPreviousVersion.
  if (::rename(paths.previous.c_str(), paths.binary.c_str()) != 0) {
    return fail(Error::from_errno("rename", paths.binary, errno));
  }
  state.state = rolledBackState;
  state.reason = reason;
  return writeUpdateState(paths.state, state);
}

}  // namespace ruk::updater
