#include "internal/webui/assets.hpp"

#include <algorithm>
#include <string>

namespace ruk::webui {

namespace {

// The assets whose paths start with prefix: one run of the sorted index.
std::span<const Asset> withPrefix(std::string_view prefix) {
  auto all = assets();
  auto first = std::ranges::lower_bound(all, prefix, {}, &Asset::path);
  auto last = std::find_if_not(first, all.end(), [&](const Asset& a) { return a.path.starts_with(prefix); });
  return {first, last};
}

std::string dirPrefix(std::string_view dir) {
  std::string prefix(dir);
  if (!prefix.empty()) prefix.push_back('/');
  return prefix;
}

}  // namespace

std::span<const Asset> assets() { return detail::embeddedAssets(); }

const Asset* findAsset(std::string_view path) {
  auto all = assets();
  auto it = std::ranges::lower_bound(all, path, {}, &Asset::path);
  return it != all.end() && it->path == path ? &*it : nullptr;
}

bool isAssetDir(std::string_view path) { return path.empty() || !withPrefix(dirPrefix(path)).empty(); }

std::vector<AssetDirEntry> assetDirEntries(std::string_view dir) {
  std::string prefix = dirPrefix(dir);
  std::vector<AssetDirEntry> out;
  // The files below each subdirectory are contiguous too, so a child equal to the
  // previous one is a repeat.
  for (const Asset& a : withPrefix(prefix)) {
    std::string_view rest = a.path.substr(prefix.size());
    std::size_t slash = rest.find('/');
    AssetDirEntry entry{rest.substr(0, slash), slash != std::string_view::npos};
    if (!out.empty() && out.back().name == entry.name) continue;
    out.push_back(entry);
  }
  // "b.txt" sorts before "b/x" as a path but after "b" as a name.
  std::ranges::sort(out, {}, &AssetDirEntry::name);
  return out;
}

}  // namespace ruk::webui
