#pragma once

#include <string>
#include <string_view>

namespace ruk {

// Lexical cleaning of a slash-separated path: repeated slashes and "." elements
// removed, ".." resolved against the element before it (never above a leading
// "/"), no trailing slash; "" becomes ".".
std::string clean_path(std::string_view path);

}  // namespace ruk
