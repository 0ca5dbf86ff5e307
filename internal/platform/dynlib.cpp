/*
 * Each object owns one dlopen handle: open fills it, a move hands it on and leaves null behind,
 * and the destructor closes it. Addresses got through symbol must not be used after that close.
 */
#include "internal/platform/dynlib.hpp"

#include <dlfcn.h>

#include <string>

namespace ruk::platform {

namespace {

std::string loader_error() {
  const char* text = ::dlerror();
  return text ? text : "unknown error";
}

}  // namespace

Result<DynamicLibrary> DynamicLibrary::open(const char* soname) {
  // Local: its symbols never stand in for ours or another library's.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) return fail("load " + std::string(soname) + ": " + loader_error());
  return DynamicLibrary(handle);
}

DynamicLibrary& DynamicLibrary::operator=(DynamicLibrary&& other) noexcept {
  if (this != &other) {
    if (handle_) ::dlclose(handle_);
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

DynamicLibrary::~DynamicLibrary() {
  if (handle_) ::dlclose(handle_);
}

// Clears any earlier loader error first, so the text reported belongs to this lookup. A symbol
// whose address is null counts as missing, with "unknown error" when the loader has no text.
Result<void*> DynamicLibrary::symbol(const char* name) const {
  ::dlerror();
  void* address = ::dlsym(handle_, name);
  if (!address) return fail("symbol " + std::string(name) + ": " + loader_error());
  return address;
}

}  // namespace ruk::platform
