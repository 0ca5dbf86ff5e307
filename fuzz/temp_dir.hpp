#pragma once
// A temporary directory for a fuzz target's fixtures, removed when the process exits.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fuzz/check.hpp"

namespace ruk::fuzz {

// memory: put it on memory-backed storage when the machine has one (saves flush to storage).
inline std::string temp_dir(std::string_view name, bool memory = false) {
  namespace fs = std::filesystem;
  static std::vector<std::string>* made = [] {
    std::atexit([] {
      for (const std::string& d : *made) {
        std::error_code ignored;
        fs::remove_all(d, ignored);
      }
    });
    return new std::vector<std::string>;
  }();
  std::error_code ec;
  fs::path base = memory && fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                      ? fs::path("/dev/shm")
                      : fs::temp_directory_path();
  std::string dir = (base / ("ruk-fuzz-" + std::string(name) + "-XXXXXX")).string();
  if (!::mkdtemp(dir.data())) property_failed("cannot make a temporary directory");
  made->push_back(dir);
  return dir;
}

}  // namespace ruk::fuzz
