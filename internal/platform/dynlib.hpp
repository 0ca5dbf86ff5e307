#pragma once
// A shared library loaded at run time for as long as an object holds it, for optional
// parts that must not stay resident (or even be installed) when unused.

#include "internal/common/error.hpp"

namespace ruk::platform {

class DynamicLibrary {
 public:
  // Loads soname with all its symbols bound now; the error carries the loader's text,
  // e.g. "load libx.so.1: libx.so.1: cannot open shared object file: No such file or directory".
  static Result<DynamicLibrary> open(const char* soname);

  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
  DynamicLibrary& operator=(DynamicLibrary&& other) noexcept;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;
  ~DynamicLibrary();

  // The address of a function, typed: `lib.function<decltype(curl_easy_init)>("curl_easy_init")`.
  template <class F>
  Result<F*> function(const char* name) const {
    auto address = symbol(name);
    if (!address) return fail(address.error());
    return reinterpret_cast<F*>(*address);
  }

  // Sets slot to the named function; a missing one leaves it null and, when it is the
  // first, its error in missing. Lets a caller look up a whole table and report once.
  template <class F>
  void bind(F*& slot, const char* name, Status& missing) const {
    auto f = function<F>(name);
    if (f) {
      slot = *f;
    } else if (missing) {
      missing = fail(f.error());
    }
  }

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}
  Result<void*> symbol(const char* name) const;

  void* handle_ = nullptr;
};

}  // namespace ruk::platform
