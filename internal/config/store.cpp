// The configuration store: the one current configuration and its file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <mutex>

#include "internal/common/path.hpp"
#include "internal/common/text.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

namespace {

std::string parent_dir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Creates dir and its missing ancestors with mode 0755 (before the creation mask).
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
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::from_errno("mkdir", dir, errno));
  return {};
}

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

Result<std::string> read_file(const std::string& path) {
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

}  // namespace

std::string DefaultPath() {
  if (const char* env = std::getenv("RUK_KIOSK_CONFIG")) {
    std::string_view v = trim_space(env);
    if (!v.empty()) return std::string(v);
  }
  std::string dir;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) {
    if (xdg[0] == '/') dir = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    dir = std::string(home) + "/.config";
  }
  if (dir.empty()) return "ruk-kiosk.config.json";
  return clean_path(dir + "/ruk-kiosk/config.json");
}

std::unique_ptr<Store> NewStore(std::string path) { return std::make_unique<Store>(std::move(path)); }

Status writeFile(const std::string& path, const Config& cfg) {
  if (auto r = make_dirs(parent_dir(path)); !r) return r;
  std::string data = to_file_json(cfg);

  // Write through a symbolic link to the file it names, as an in-place write would.
  std::string target = path;
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved)) target = resolved;
  }

  // A temporary file beside the target, flushed and renamed over it, so a power cut
  // leaves either the old or the new configuration, never a part of one.
  std::string dir = parent_dir(target);
  std::string base = target.substr(target.rfind('/') == std::string::npos ? 0 : target.rfind('/') + 1);
  std::string tmp = (dir == "." && target.find('/') == std::string::npos ? "" : dir + "/") + "." + base + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600, the creation mask applied
  if (fd < 0) return fail(Error::from_errno("open", target, errno));
  auto abandon = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(std::move(e));
  };
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    // An existing file keeps its permission bits and owner.
    if (::fchmod(fd, st.st_mode & 07777) != 0) return abandon(Error::from_errno("chmod", target, errno));
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      return abandon(Error::from_errno("chown", target, errno));
    }
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, fileMode & ~mask) != 0) return abandon(Error::from_errno("chmod", target, errno));
  }
  if (auto r = write_all(fd, data, target); !r) return abandon(r.error());
  if (::fsync(fd) != 0) return abandon(Error::from_errno("sync", target, errno));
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

Result<Config> Store::LoadOrCreate() {
  std::unique_lock lock(mu_);
  auto data = read_file(path_);
  if (!data) {
    if (data.error().code() == std::errc::no_such_file_or_directory) {
      Config cfg = DefaultConfig();
      if (auto r = writeFile(path_, cfg); !r) return fail(r.error());
      cfg_ = cfg;
      return cfg;
    }
    return fail(data.error());
  }
  auto cfg = parse_config(*data);
  if (!cfg) return fail(Error::wrap("decode " + path_, cfg.error()));
  if (auto r = Validate(*cfg); !r) return fail(r.error());
  cfg_ = *cfg;
  return cfg;
}

Config Store::Get() const {
  std::shared_lock lock(mu_);
  return cfg_;
}

Result<Config> Store::Save(Config cfg) {
  Normalize(cfg);
  if (auto r = Validate(cfg); !r) return fail(r.error());
  cfg.LastModifiedAt = Timestamp::now_utc();
  std::unique_lock lock(mu_);
  if (auto r = writeFile(path_, cfg); !r) return fail(r.error());
  cfg_ = cfg;
  return cfg;
}

}  // namespace ruk::config
