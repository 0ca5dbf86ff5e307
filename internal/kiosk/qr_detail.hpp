#pragma once
// For tests only: the QR image with the PNG library opened from another file name.

#include <string>
#include <string_view>

#include "internal/common/error.hpp"

namespace ruk::kiosk::detail {

// qrPNG, with soname opened for this call alone instead of the process-wide libpng16.
Result<std::string> qrPNGWith(const char* soname, std::string_view text, int size);

}  // namespace ruk::kiosk::detail
