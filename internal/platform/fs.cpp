/*
 * File helpers that report failures as errno-based errors naming the path. A write goes to a
 * temporary file beside the target, which is synced, closed and then renamed into place.
 * write_target and temp_prefix are shared by write_file_atomic and remove_write_leftovers, so the
 * clean-up looks in the same directory for the same names that the write used; change them
 * together.
 */
#include "internal/platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace ruk::platform {

std::string parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Works from the top down by recursion: for "/a/b/c" with only "/a" present, "/a/b" is made first.
// Something other than a directory at the path gives ENOTDIR.
Status make_dirs(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::from_errno("mkdir", dir, ENOTDIR));
  }
  std::string parent = parent_dir(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto r = make_dirs(parent); !r) return r;
  }
  // EEXIST is accepted because another process may have made the directory since the stat.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::from_errno("mkdir", dir, errno));
  return {};
}

namespace {

// One write may take only part of the data, so the loop cuts off what was taken and goes on; a
// call interrupted by a signal is repeated.
Status write_all(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// The file a write to path lands in: a symbolic link is followed.
std::string write_target(const std::string& path) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    // When realpath fails, as for a link to a file that does not exist, the path itself is
    // returned and the rename replaces the link.
    if (::realpath(path.c_str(), resolved)) return resolved;
  }
  return path;
}

// The name of the temporary files for target without the random part ("XXXXXX").
std::string temp_prefix(const std::string& target) {
  std::size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return "." + base + ".tmp-";
}

}  // namespace

Status write_file_atomic(const std::string& path, std::string_view data, unsigned new_mode) {
  std::string target = write_target(path);
  std::string dir = parent_dir(target);
  std::size_t slash = target.rfind('/');
  // In the target's own directory, because rename cannot cross file systems. For "/etc/app.json"
  // the template is "/etc/.app.json.tmp-XXXXXX", and mkostemp overwrites the six X in place.
  std::string tmp = (slash == std::string::npos ? std::string() : dir + "/") + temp_prefix(target) + "XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open", target, errno));
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // mkostemp creates the file with mode 0600, so the old file's permission bits have to be
    // copied.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(Error::from_errno("chmod", target, errno));
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      return abandon(Error::from_errno("chown", target, errno));
    }
  } else {
    // The mask can only be read by setting it, hence the second call to put it back. fchmod
    // ignores the mask, so it is applied by hand: 0666 with mask 022 gives 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, new_mode & ~mask) != 0) return abandon(Error::from_errno("chmod", target, errno));
  }
  if (auto r = write_all(fd, data, target); !r) return abandon(r.error());
  // Before the rename, or a crash could leave the new name on a file whose data never reached
  // storage.
  if (::fsync(fd) != 0) return abandon(Error::from_errno("sync", target, errno));
  // abandon is not used from here on, as it would close the descriptor a second time. errno is
  // saved because unlink may change it.
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("close", target, err));
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(Error::from_errno("rename", target, err));
  }
  // Make the rename itself durable.
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

void remove_write_leftovers(const std::string& path) {
  const std::string target = write_target(path);
  const std::string dir = parent_dir(target);
  const std::string prefix = temp_prefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // mkostemp's six random letters and digits, nothing else.
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    // For "conf.json" the prefix ".conf.json.tmp-" has 15 characters, so a match has 21, such as
    // ".conf.json.tmp-a1B2c3".
    bool random_part = true;
    for (char c : name.substr(prefix.size())) random_part = random_part && std::isalnum(static_cast<unsigned char>(c));
    if (!random_part) continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    // lstat does not follow links, so a link or directory with a matching name stays.
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(full.c_str());
  }
  ::closedir(d);
}

// Reads until end of file instead of asking for the size first, which also suits /proc files,
// whose reported size is 0.
Result<std::string> read_whole_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::from_errno("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(Error::from_errno("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace ruk::platform
