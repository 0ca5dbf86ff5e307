#pragma once

#include <string>
#include <string_view>

#include "internal/common/error.hpp"

namespace ruk::kiosk {

// A QR code of text at error correction level M (never raised), in the smallest
// version that holds it, as a size x size PNG: black modules on white, a quiet zone
// of four modules, two-colour palette; each pixel takes the module under it.
Result<std::string> qrPNG(std::string_view text, int size = 320);

}  // namespace ruk::kiosk
