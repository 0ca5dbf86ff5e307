#include "internal/platform/password_hash.hpp"

#include <crypt.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/platform/dynlib.hpp"

namespace ruk::platform {

namespace {

// The header gives the declarations; the library itself is opened at run time.
using crypt_rn_fn = decltype(&::crypt_rn);
using crypt_gensalt_rn_fn = decltype(&::crypt_gensalt_rn);
constexpr std::size_t crypt_data_size = sizeof(crypt_data);

struct Library {
  std::optional<DynamicLibrary> handle;
  crypt_rn_fn crypt_rn = nullptr;
  crypt_gensalt_rn_fn crypt_gensalt_rn = nullptr;
  std::string error;
};

// Loaded once and kept: the process verifies again on the next login.
const Library& library() {
  static Library lib;
  static std::once_flag once;
  std::call_once(once, [] {
    auto handle = DynamicLibrary::open("libcrypt.so.1");
    if (!handle) {
      lib.error = handle.error().text();
      return;
    }
    Status missing;
    handle->bind(lib.crypt_rn, "crypt_rn", missing);
    handle->bind(lib.crypt_gensalt_rn, "crypt_gensalt_rn", missing);
    if (!missing) {
      lib.crypt_rn = nullptr;
      lib.error = missing.error().text();
      return;
    }
    lib.handle.emplace(std::move(*handle));
  });
  return lib;
}

// A hash result is valid only when it does not start with "*" (the library's failure token).
bool valid_hash(const char* out) { return out != nullptr && out[0] != '*' && out[0] != '\0'; }

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<std::string> hashPassword(std::string_view password) {
  const Library& lib = library();
  if (lib.crypt_rn == nullptr) return fail(lib.error);
  if (password.find('\0') != std::string_view::npos) return fail("the password holds a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Count 0 picks the library's default cost; a null random source makes it draw its own salt.
  if (!valid_hash(lib.crypt_gensalt_rn("$y$", 0, nullptr, 0, setting, sizeof setting))) {
    return fail("making a yescrypt salt failed");
  }
  auto work = std::make_unique<char[]>(crypt_data_size);
  std::string pw(password);
  const char* out = lib.crypt_rn(pw.c_str(), setting, work.get(), static_cast<int>(crypt_data_size));
  std::string hash = valid_hash(out) ? std::string(out) : std::string();
  ::explicit_bzero(pw.data(), pw.size());
  ::explicit_bzero(work.get(), crypt_data_size);
  if (hash.empty()) return fail("hashing the password failed");
  return hash;
}

bool passwordMatches(std::string_view password, const std::string& hash, Error* err) {
  const Library& lib = library();
  if (lib.crypt_rn == nullptr) {
    if (err) *err = Error(lib.error);
    return false;
  }
  if (hash.empty() || hash[0] != '$' || password.find('\0') != std::string_view::npos) return false;
  auto work = std::make_unique<char[]>(crypt_data_size);
  std::string pw(password);
  const char* out = lib.crypt_rn(pw.c_str(), hash.c_str(), work.get(), static_cast<int>(crypt_data_size));
  bool match = valid_hash(out) && constant_time_equal(out, hash);
  ::explicit_bzero(pw.data(), pw.size());
  ::explicit_bzero(work.get(), crypt_data_size);
  return match;
}

}  // namespace ruk::platform
