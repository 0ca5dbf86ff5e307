#pragma once
// File types: the table from file name extensions to content types, the service's own
// registrations in it, and the detection of a type from a file's first bytes.

#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::webui {

// Adds or replaces the type of one extension (".js"). A text/* type without a charset
// gets "charset=utf-8". Fails for an extension without its leading dot or a type that
// is not "type/subtype" with optional parameters.
Status addExtensionType(std::string_view ext, std::string_view type);

struct MimeTypeFailure {
  std::string extension;
  std::string error;
};

// Registers the service's types for ".js", ".css", ".md", ".woff" and ".woff2",
// replacing the defaults. Every registration is tried; the failed ones are returned for
// the caller to log as "error registering mime type <extension>: <error>".
std::vector<MimeTypeFailure> registerMimeTypes();

// The type for a file name extension with its dot (".js"), letter case ignored;
// "" when the extension is unknown.
std::string contentTypeByExtension(std::string_view ext);

// The type of content judged from its first 512 bytes (longer input is cut): known
// signatures, then plain UTF-8 text, else "application/octet-stream".
std::string_view detectContentType(std::string_view data);

}  // namespace ruk::webui
