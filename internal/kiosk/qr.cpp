#include "internal/kiosk/qr.hpp"

#include <png.h>

#include <qrcodegen.h>

#include <csetjmp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/kiosk/qr_detail.hpp"
#include "internal/platform/dynlib.hpp"

namespace ruk::kiosk {

namespace {

constexpr int quietZone = 4;
constexpr const char* pngSoname = "libpng16.so.16";

// The header gives the types and constants; the library is opened on the first QR image,
// so an idle service does not keep libpng16 (and the libz and libm it brings) resident.
struct PngLibrary {
  std::optional<platform::DynamicLibrary> handle;
  decltype(&::png_create_write_struct) create_write_struct = nullptr;
  decltype(&::png_create_info_struct) create_info_struct = nullptr;
  decltype(&::png_set_longjmp_fn) set_longjmp_fn = nullptr;
  decltype(&::png_destroy_write_struct) destroy_write_struct = nullptr;
  decltype(&::png_set_write_fn) set_write_fn = nullptr;
  decltype(&::png_get_io_ptr) get_io_ptr = nullptr;
  decltype(&::png_set_IHDR) set_IHDR = nullptr;
  decltype(&::png_set_PLTE) set_PLTE = nullptr;
  decltype(&::png_write_info) write_info = nullptr;
  decltype(&::png_write_row) write_row = nullptr;
  decltype(&::png_write_end) write_end = nullptr;
  std::string error;  // why the table is empty
};

void load(PngLibrary& lib, const char* soname) {
  auto handle = platform::DynamicLibrary::open(soname);
  if (!handle) {
    lib.error = handle.error().text();
    return;
  }
  Status missing;
  handle->bind(lib.create_write_struct, "png_create_write_struct", missing);
  handle->bind(lib.create_info_struct, "png_create_info_struct", missing);
  handle->bind(lib.set_longjmp_fn, "png_set_longjmp_fn", missing);
  handle->bind(lib.destroy_write_struct, "png_destroy_write_struct", missing);
  handle->bind(lib.set_write_fn, "png_set_write_fn", missing);
  handle->bind(lib.get_io_ptr, "png_get_io_ptr", missing);
  handle->bind(lib.set_IHDR, "png_set_IHDR", missing);
  handle->bind(lib.set_PLTE, "png_set_PLTE", missing);
  handle->bind(lib.write_info, "png_write_info", missing);
  handle->bind(lib.write_row, "png_write_row", missing);
  handle->bind(lib.write_end, "png_write_end", missing);
  if (!missing) {
    // One missing function empties the table: create_write_struct is what callers test.
    lib.create_write_struct = nullptr;
    lib.error = missing.error().text();
    return;
  }
  lib.handle.emplace(std::move(*handle));
}

// Loaded once and kept: the next QR image needs it again.
const PngLibrary& library() {
  static PngLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] { load(lib, pngSoname); });
  return lib;
}

// The table write_png uses on this thread: libpng hands its write callback only its own
// struct, and reading the output from that takes the table's get_io_ptr.
thread_local const PngLibrary* writing = nullptr;

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(writing->get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

// Encodes packed 1-bit rows; kept free of C++ objects with destructors, since
// libpng reports errors by jumping out of this function.
bool write_png(const PngLibrary& lib, std::string* out, const unsigned char* rows, int size, std::size_t stride) {
  writing = &lib;
  png_structp png = lib.create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return false;
  png_infop info = lib.create_info_struct(png);
  // What png_jmpbuf(png) expands to, through the table.
  if (!info || setjmp(*lib.set_longjmp_fn(png, longjmp, sizeof(jmp_buf)))) {
    lib.destroy_write_struct(&png, info ? &info : nullptr);
    return false;
  }
  lib.set_write_fn(png, out, append_bytes, flush_nothing);
  lib.set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 1, PNG_COLOR_TYPE_PALETTE,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_color palette[2] = {{0, 0, 0}, {255, 255, 255}};
  lib.set_PLTE(png, info, palette, 2);
  lib.write_info(png, info);
  for (int y = 0; y < size; ++y) lib.write_row(png, const_cast<png_bytep>(rows + static_cast<std::size_t>(y) * stride));
  lib.write_end(png, info);
  lib.destroy_write_struct(&png, &info);
  return true;
}

Result<std::string> encode(const PngLibrary& lib, std::string_view text, int size) {
  // The encoder takes a NUL-terminated string: text stops at its first NUL.
  std::string owned(text);
  std::vector<std::uint8_t> qr(qrcodegen_BUFFER_LEN_MAX), scratch(qrcodegen_BUFFER_LEN_MAX);
  if (!qrcodegen_encodeText(owned.c_str(), scratch.data(), qr.data(), qrcodegen_Ecc_MEDIUM, qrcodegen_VERSION_MIN,
                            qrcodegen_VERSION_MAX, qrcodegen_Mask_AUTO, false)) {
    return fail("text too long for a QR code");
  }
  if (lib.create_write_struct == nullptr) return fail(std::string("could not encode PNG: ").append(lib.error));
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
  if (!write_png(lib, &png, rows.data(), size, stride)) return fail("could not encode PNG");
  return png;
}

}  // namespace

Result<std::string> qrPNG(std::string_view text, int size) { return encode(library(), text, size); }

namespace detail {

Result<std::string> qrPNGWith(const char* soname, std::string_view text, int size) {
  PngLibrary lib;
  load(lib, soname);
  return encode(lib, text, size);
}

}  // namespace detail

}  // namespace ruk::kiosk
