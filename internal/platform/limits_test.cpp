#include "internal/platform/limits.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr std::size_t kSize = 256 * 1024;

// Resident KiB of the mapping that holds addr, from /proc/self/smaps. The kernel may
// merge a mapping with a like neighbour, so it can be larger than the one made here.
long resident_kib(const void* addr) {
  const auto at = reinterpret_cast<std::uintptr_t>(addr);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    std::uintptr_t start = 0, end = 0;
    // A mapping's first line is "start-end perms ..."; its field lines are "Name: value".
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR, &start, &end) == 2) inside = start <= at && at < end;
    if (inside && line.starts_with("Rss:")) return std::stol(line.substr(4));
  }
  return -1;
}

// Code mappings are let go of; mappings whose pages may differ from their file (written
// private pages, such as relocated read-only data) and anonymous memory are left alone.
TEST(ReleaseStartupCode, DropsOnlyCodeMappingsOfFiles) {
  // In the build folder: a temporary folder may forbid executable mappings.
  const std::string path = "release-startup-code.bin";
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
  { std::ofstream(path, std::ios::binary) << bytes; }
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto* code = static_cast<const char*>(::mmap(nullptr, kSize, PROT_READ | PROT_EXEC, MAP_PRIVATE, fd, 0));
  auto* data = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0));
  ::close(fd);
  ::unlink(path.c_str());
  ASSERT_NE(code, MAP_FAILED);
  ASSERT_NE(data, MAP_FAILED);
  // Written, then made read-only: as the loader leaves relocated data.
  for (std::size_t i = 0; i < kSize; i += 4096) data[i] = 'w';
  ASSERT_EQ(::mprotect(data, kSize, PROT_READ), 0);
  auto* anon = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(anon, MAP_FAILED);
  for (std::size_t i = 0; i < kSize; i += 4096) anon[i] = 'a';
  volatile char sum = 0;
  for (std::size_t i = 0; i < kSize; i += 4096) sum = static_cast<char>(sum + code[i]);
  ASSERT_EQ(resident_kib(code), static_cast<long>(kSize / 1024));

  ruk::platform::release_startup_code();

  EXPECT_EQ(resident_kib(code), 0);
  EXPECT_GE(resident_kib(data), static_cast<long>(kSize / 1024));
  EXPECT_GE(resident_kib(anon), static_cast<long>(kSize / 1024));
  // A page used again comes back with the file's bytes; written pages keep theirs.
  EXPECT_EQ(std::string(code, kSize), bytes);
  for (std::size_t i = 0; i < kSize; i += 4096) {
    ASSERT_EQ(data[i], 'w');
    ASSERT_EQ(anon[i], 'a');
  }
  ::munmap(const_cast<char*>(code), kSize);
  ::munmap(data, kSize);
  ::munmap(anon, kSize);
}

}  // namespace
