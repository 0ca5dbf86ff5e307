#include "internal/platform/dynlib.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using ruk::platform::DynamicLibrary;

TEST(DynamicLibrary, LoadsCallsAndReportsWhatIsMissing) {
  // zlib is on every machine that builds or runs the service (libpng needs it).
  auto zlib = DynamicLibrary::open("libz.so.1");
  ASSERT_TRUE(zlib.has_value()) << zlib.error().text();
  auto version = zlib->function<const char*()>("zlibVersion");
  ASSERT_TRUE(version.has_value()) << version.error().text();
  EXPECT_TRUE(std::string((*version)()).starts_with("1."));

  auto no_symbol = zlib->function<void()>("ruk_no_such_function");
  ASSERT_FALSE(no_symbol.has_value());
  EXPECT_TRUE(no_symbol.error().text().starts_with("symbol ruk_no_such_function: ")) << no_symbol.error().text();

  auto missing = DynamicLibrary::open("libruk-missing.so.9");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "load libruk-missing.so.9: libruk-missing.so.9: cannot open shared object file: No such file or directory");

  // Moved from: the library stays loaded through the new owner.
  DynamicLibrary moved = std::move(*zlib);
  auto again = moved.function<const char*()>("zlibVersion");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)(), (*version)());
}

}  // namespace
