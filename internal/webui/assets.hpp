#pragma once
// The built-in web files: every file under internal/webui/static, compiled into the
// program. Paths are relative to static/ and "/"-separated ("kiosk.html",
// "modules/kiosk/cnt/js/kiosk.js"); directories exist only as prefixes of file paths.

#include <span>
#include <string_view>
#include <vector>

namespace ruk::webui {

struct Asset {
  std::string_view path;
  std::string_view data;  // lives as long as the program
};

// Every built-in file, sorted by path in byte order.
std::span<const Asset> assets();

// The file at path, or nullptr.
const Asset* findAsset(std::string_view path);

// Whether path names a directory of the tree: "" (the root) or a prefix of some file's
// path that ends before a "/".
bool isAssetDir(std::string_view path);

struct AssetDirEntry {
  std::string_view name;
  bool is_dir;
};

// The entries directly inside a directory, sorted by name; empty for a path that is
// not a directory.
std::vector<AssetDirEntry> assetDirEntries(std::string_view dir);

namespace detail {
// Defined by the source generated from static/.
std::span<const Asset> embeddedAssets();
}  // namespace detail

}  // namespace ruk::webui
