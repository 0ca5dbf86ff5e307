#pragma once
// Error values carried beside results (std::expected<T, Error>).

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace ruk {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, std::error_code code = {})
      : message_(std::move(message)), code_(code) {}

  // "context: cause", keeping the cause reachable.
  static Error wrap(std::string context, Error cause);
  // The form of a failed system call on a path, e.g. "open /x: permission denied".
  static Error from_errno(std::string_view op, std::string_view path, int err);

  // Full text, the causes included.
  std::string text() const;
  // Own phrase without the cause.
  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }
  // The innermost system error code along the cause chain, if any.
  std::error_code code() const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// Lower-case system error text, e.g. "no such file or directory".
std::string errno_text(int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace ruk
