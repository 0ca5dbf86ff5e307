/*
 * Adjusts the limits and memory of the running process; failures are ignored. release_startup_code
 * takes a snapshot of the process's mappings, picks the code ranges that come from files and
 * advises the kernel to drop their pages. The mappings themselves stay, so code addresses remain
 * valid and a dropped page is simply faulted in again.
 */
#include "internal/platform/limits.hpp"

#include <sys/mman.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdint>
#include <string_view>

#include "internal/platform/fs.hpp"

namespace ruk::platform {

void raise_descriptor_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
}

namespace {

// The next space-separated field of a /proc/self/maps line.
std::string_view next_field(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  std::size_t end = rest.find(' ');
  std::string_view f = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return f;
}

}  // namespace

void release_startup_code() {
  // Read whole before any change: the list must not shift under the reader.
  auto maps = read_whole_file("/proc/self/maps");
  if (!maps) return;
  std::string_view all = *maps;
  while (!all.empty()) {
    std::size_t eol = all.find('\n');
    std::string_view line = all.substr(0, eol);
    all.remove_prefix(eol == std::string_view::npos ? all.size() : eol + 1);
    // start-end perms offset device inode path
    std::string_view range = next_field(line);
    std::string_view perms = next_field(line);
    for (int i = 0; i < 3; ++i) next_field(line);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    // "r-xp" is private, executable and not writable. The leading slash leaves out anonymous
    // memory and kernel entries such as "[vdso]".
    if (perms != "r-xp" || line.empty() || line.front() != '/') continue;
    std::size_t dash = range.find('-');
    if (dash == std::string_view::npos) continue;
    // The bounds are hexadecimal without "0x": "00400000-00452000" gives a length of 0x52000, or
    // 328 KiB.
    std::uintptr_t start = 0, end = 0;
    auto a = std::from_chars(range.data(), range.data() + dash, start, 16);
    auto b = std::from_chars(range.data() + dash + 1, range.data() + range.size(), end, 16);
    if (a.ec != std::errc() || b.ec != std::errc() || end <= start) continue;
    ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
  }
}

}  // namespace ruk::platform
