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
#include <vector>

#include "internal/common/error.hpp"
#include "internal/config/config.hpp"

namespace ruk::config {

// One row of a field table: a member key and the field its value is read into, the
// field's type choosing how. The configuration record and its contents are read
// through tables of the same rows, so a key and its field are always written side
// by side and a reordered row cannot bind a key to another field.
struct BodyField {
  std::string_view key;
  std::variant<std::string*, std::int32_t*, bool*, Timestamp*, Sounds*, std::vector<std::string>*,
               std::vector<Content>*>
      target;
};

Status readBodyFields(std::string_view body, std::span<const BodyField> fields);
// The same rules, but the text must be exactly one JSON value with nothing but
// white space around it.
Status readJSONFields(std::string_view text, std::span<const BodyField> fields, bool whole);

// The scheme of text in lower case when it parses as the target of an HTTP request
// with a scheme (the address test behind isAbsoluteURL); empty otherwise.
std::string urlScheme(std::string_view text);

}  // namespace ruk::config
