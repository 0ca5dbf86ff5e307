// The QR images are byte for byte those the service has always served: the files in
// testdata/qr were made by the earlier encoder, and a change of encoder, mask choice or
// PNG settings shows up here as a different image.
#include "internal/kiosk/qr.hpp"

#include <gtest/gtest.h>

#include "internal/kiosk/qr_detail.hpp"

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(RUK_SOURCE_DIR) + "/internal/kiosk/testdata/qr/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(QR, ImagesMatchTheRecordedOnes) {
  struct Case {
    const char* fixture;
    std::string text;
    int size;
  };
  const Case cases[] = {
      {"byte-url.png", "http://192.168.1.20/kiosk/admin", 320},
      {"alphanumeric.png", "HTTP://KIOSK-7.EXAMPLE:8080/ADMIN", 320},
      {"numeric-97px.png", "0123456789012345678901234567890", 97},  // rows not a whole number of bytes
      {"utf8.png", "https://ex\xc3\xa4mple.test/kiosk/admin?x=\xc3\xbcn\xc3\xaf" "code", 320},
      {"empty.png", "", 320},
      {"long-url.png", "https://example.com/" + std::string(600, 'a'), 320},  // a high version
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string want = read_fixture(c.fixture);
    ASSERT_FALSE(want.empty());
    auto png = ruk::kiosk::qrPNG(c.text, c.size);
    ASSERT_TRUE(png.has_value()) << png.error().text();
    EXPECT_TRUE(*png == want) << "the image differs from the recorded one";
  }
}

TEST(QR, TextTooLongIsAnError) {
  EXPECT_FALSE(ruk::kiosk::qrPNG("https://example.com/" + std::string(3000, 'a')).has_value());
  // The largest byte-mode payload at level M (version 40) still fits; one more byte does not.
  EXPECT_TRUE(ruk::kiosk::qrPNG(std::string(2331, 'a')).has_value());
  EXPECT_FALSE(ruk::kiosk::qrPNG(std::string(2332, 'a')).has_value());
}

TEST(QR, WithoutThePNGLibraryAnErrorNamesWhatIsMissing) {
  struct Case {
    const char* soname;
    const char* prefix;  // the loader's own text follows
  };
  const Case cases[] = {
      {"libruk-absent.so.0", "could not encode PNG: load libruk-absent.so.0: libruk-absent.so.0: "},
      // A library that loads but holds none of the functions.
      {"libz.so.1", "could not encode PNG: symbol png_create_write_struct: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.soname);
    auto png = ruk::kiosk::detail::qrPNGWith(c.soname, "http://192.168.1.20/kiosk/admin", 320);
    ASSERT_FALSE(png.has_value());
    EXPECT_TRUE(png.error().text().starts_with(c.prefix)) << png.error().text();
  }
  // The same seam with the real library gives the recorded image: the table is what qrPNG uses.
  auto png = ruk::kiosk::detail::qrPNGWith("libpng16.so.16", "http://192.168.1.20/kiosk/admin", 320);
  ASSERT_TRUE(png.has_value()) << png.error().text();
  EXPECT_TRUE(*png == read_fixture("byte-url.png"));
}

}  // namespace
