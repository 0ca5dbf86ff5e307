#pragma once
// The kiosk configuration record, its JSON form, the rules that clean and check it,
// and the Store that loads, holds and saves it.

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::config {

// A point in time as the configuration keeps it: an instant plus the zone offset it
// was written with, so a time read from a file is written back the way it was read.
struct Timestamp {
  // Seconds since 1970-01-01T00:00:00Z of "0001-01-01T00:00:00Z", the unset time.
  static constexpr std::int64_t kUnsetSeconds = -62135596800;

  std::int64_t unix_seconds = kUnsetSeconds;
  std::int32_t nanos = 0;           // 0 .. 999999999
  std::int32_t offset_seconds = 0;  // zone offset east of UTC; 0 is written as "Z"

  bool is_unset() const { return unix_seconds == kUnsetSeconds && nanos == 0; }
  static Timestamp now_utc();
  bool operator==(const Timestamp&) const = default;
};

// RFC 3339 with the fraction trimmed of trailing zeros, "Z" for UTC.
std::string format_rfc3339(const Timestamp& t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)".
Result<Timestamp> parse_rfc3339(std::string_view text);

struct Content {
  std::string ID;
  std::string Name;
  std::string URL;
  std::int32_t DurationSeconds = 0;
  bool Enabled = false;
  bool Persist = false;
  bool operator==(const Content&) const = default;
};

// Sound key to sound address; std::map keeps the keys in ascending byte order.
using Sounds = std::map<std::string, std::string>;

struct Config {
  std::string KioskID;
  std::string Name;
  std::string FrameURL;
  std::vector<Content> Contents;
  ruk::config::Sounds Sounds;
  std::string ManagementURL;
  std::string ChromiumPath;
  std::vector<std::string> ChromiumArgs;
  Timestamp LastModifiedAt;
  bool operator==(const Config&) const = default;
};

Config DefaultConfig();
Sounds DefaultSounds();

// JSON form. The compact form is the API's; the file layout is indented by two
// blanks and ends with a line feed.
std::string to_json(const Config& cfg);
std::string to_file_json(const Config& cfg);
// Writes the compact form into out (appending).
void append_json(std::string& out, const Config& cfg);

// The file form: exactly one value, an object or null, white space around it only.
Result<Config> parse_config(std::string_view text);
// The request-body form: the first JSON value of the body; what follows is not read.
Result<Config> parse_config_prefix(std::string_view text);

// Rules.
void Normalize(Config& cfg);
Status Validate(const Config& cfg);
std::vector<Content> ActiveContents(const Config& cfg);
bool isAbsoluteURL(std::string_view text);
bool isSoundURL(std::string_view text);

// Permission bits of a configuration file the store creates.
inline constexpr unsigned fileMode = 0600;

std::string DefaultPath();

class Store {
 public:
  explicit Store(std::string path) : path_(std::move(path)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  Result<Config> LoadOrCreate();
  Config Get() const;
  // A record the rules refuse fails without a system error code; a failed write carries
  // the code of the system call that failed.
  Result<Config> Save(Config cfg);

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  Config cfg_;
};

std::unique_ptr<Store> NewStore(std::string path);

// Writes cfg in the file layout to path, replacing any earlier file atomically.
Status writeFile(const std::string& path, const Config& cfg);

}  // namespace ruk::config
