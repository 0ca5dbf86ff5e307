#include "internal/kiosk/qr.hpp"

#include <png.h>

#include <qrcodegen.h>

#include <csetjmp>
#include <cstdint>
#include <vector>

namespace ruk::kiosk {

namespace {

constexpr int quietZone = 4;

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// Encodes packed 1-bit rows; kept free of C++ objects with destructors, since
// libpng reports errors by jumping out of this function.
bool write_png(std::string* out, const unsigned char* rows, int size, std::size_t stride) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  png_set_write_fn(png, out, append_bytes, flush_nothing);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  png_set_PLTE(png, info, palette, 2);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) png_write_row(png, const_cast<png_bytep>(rows + static_cast<std::size_t>(y) * stride));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<std::string> qrPNG(std::string_view text, int size) {
  // The encoder takes a NUL-terminated string: text stops at its first NUL.
  std::string owned(text);
  std::vector<std::uint8_t> qr(qrcodegen_BUFFER_LEN_MAX), scratch(qrcodegen_BUFFER_LEN_MAX);
  if (!qrcodegen_encodeText(owned.c_str(), scratch.data(), qr.data(), qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN,
                            qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, false)) {
    return fail("text too long for a QR code");
  }
  const int modules = qrcodegen_getSize(qr.data()) + 2 * quietZone;
  const std::size_t stride = (static_cast<std::size_t>(size) + 7) / 8;
  std::vector<unsigned char> rows(stride * static_cast<std::size_t>(size), 0);
  // Palette index 1 (white) everywhere but on dark modules.
  for (int y = 0; y < size; ++y) {
    int my = y * modules / size - quietZone;
    for (int x = 0; x < size; ++x) {
      int mx = x * modules / size - quietZone;
      bool dark = qrcodegen_getModule(qr.data(), mx, my);  // false outside the symbol: the quiet zone
      if (!dark) rows[static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x / 8)] |= 0x80 >> (x % 8);
    }
  }
  std::string png;
  png.reserve(2048);
  if (!write_png(&png, rows.data(), size, stride)) return fail("could not encode PNG");
  return png;
}

}  // namespace ruk::kiosk
