// The configuration store: the one current configuration and its file.

#include <cstdlib>
#include <mutex>

#include "internal/platform/fs.hpp"
#include "internal/common/path.hpp"
#include "internal/common/text.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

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
  if (auto r = platform::make_dirs(platform::parent_dir(path)); !r) return r;
  // Replaced atomically and flushed: a power cut during a save leaves the old or the
  // new configuration, never a part of one that would stop the next start.
  return platform::write_file_atomic(path, to_file_json(cfg), fileMode);
}

Result<Config> Store::LoadOrCreate() {
  std::unique_lock lock(mu_);
  // A save cut short by a crash or power cut leaves its temporary file behind.
  platform::remove_write_leftovers(path_);
  auto data = platform::read_whole_file(path_);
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
