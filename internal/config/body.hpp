#pragma once
// Reading small JSON request bodies into plain records with the API's rules: the
// first JSON value of the body (what follows is not read), an object or null, keys
// matched exactly or else ignoring letter case, other keys ignored, null leaving a
// field as it is, and a member of the wrong kind refused.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/common/error.hpp"

namespace ruk::config {

struct BodyField {
  std::string_view key;
  std::variant<std::string*, std::int32_t*, bool*> target;
};

Status readBodyFields(std::string_view body, std::span<const BodyField> fields);
// The same rules, but the text must be exactly one JSON value with nothing but
// white space around it.
Status readJSONFields(std::string_view text, std::span<const BodyField> fields, bool whole);

// The scheme of text in lower case when it parses as the target of an HTTP request
// with a scheme (the address test behind isAbsoluteURL); empty otherwise.
std::string urlScheme(std::string_view text);

}  // namespace ruk::config
