#pragma once
// Static file handlers: answer a request for ex.request.path from the built-in web files
// or from a directory on disk, with the usual rules of a web file server: content types,
// directory redirects, index pages and listings, byte ranges, modification times.
// Every method is served like GET; the connection leaves out the body for HEAD.

#include <string>

#include "internal/http/exchange.hpp"

namespace ruk::http {

// The built-in tree (internal/webui/static): "/kiosk.html" names static/kiosk.html.
// Its files carry no modification time.
Handler builtinFileServer();

// The files below root on disk ("" is the working directory); ".." in a request never
// leads above root, while symbolic links inside it are followed. File bodies are sent
// from the disk by the connection (see FileParts), never read whole; replies without a
// body (HEAD, 304, 416) need only the file's size and time. Files carry their
// modification time.
Handler diskFileServer(std::string root);

}  // namespace ruk::http
