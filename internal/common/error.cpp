/*
 * Builds errors as a chain: wrap puts a new phrase over a cause, text joins the phrases from
 * outermost to innermost, and code searches the same chain for a system error code.
 */
#include "internal/common/error.hpp"

#include <cctype>
#include <cstring>

namespace ruk {

Error Error::wrap(std::string context, Error cause) {
  Error e(std::move(context));
  // The cause is shared and const, so copying an Error copies a pointer rather than the chain.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::from_errno(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(errno_text(err));
  return Error(std::move(msg), std::error_code(err, std::generic_category()));
}

std::string Error::text() const {
  if (!cause_) return message_;
  return message_ + ": " + cause_->text();
}

std::error_code Error::code() const {
  for (const Error* e = this; e; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return {};
}

std::string errno_text(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);
  std::string out(s);
  // Two leading capitals are kept as an acronym; "Permission denied" becomes "permission denied".
  if (!out.empty() && std::isupper(static_cast<unsigned char>(out[0])) &&
      !(out.size() > 1 && std::isupper(static_cast<unsigned char>(out[1])))) {
    out[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[0])));
  }
  return out;
}

}  // namespace ruk
