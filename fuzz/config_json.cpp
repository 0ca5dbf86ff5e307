// The configuration reader in its two forms (the file, and a request body whose first
// value is read), and the rules applied before a save.
//
// Properties:
// - a record that was read writes out to text that reads back to the same record, so a
//   second write gives the same bytes as the first (file form and compact form);
// - Normalize and Validate never throw, and Normalize is idempotent;
// - a record that passes Normalize and Validate (what a save stores) reads back from its
//   file and passes Validate again, so a saved configuration never stops the next start.

#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "internal/config/config.hpp"

namespace {

using namespace ruk;
using ruk::fuzz::require;
using ruk::fuzz::shown;

void check_record(const config::Config& first, std::string_view form) {
  std::string where(form);
  std::string written = config::to_file_json(first);
  auto again = config::parse_config(written);
  require(again.has_value(), where + ": the written file form does not read back",
          again ? "" : again.error().text() + " in " + shown(written));
  require(*again == first, where + ": the file form reads back as a different record", shown(written));
  require(config::to_file_json(*again) == written, where + ": the second write differs from the first", shown(written));

  std::string compact = config::to_json(first);
  auto from_compact = config::parse_config_prefix(compact);
  require(from_compact.has_value() && *from_compact == first, where + ": the compact form does not read back",
          shown(compact));
  require(config::to_json(*from_compact) == compact, where + ": the second compact write differs", shown(compact));

  config::Config normalized = first;
  ruk::fuzz::no_throw("Normalize", [&] { config::Normalize(normalized); });
  config::Config twice = normalized;
  config::Normalize(twice);
  require(twice == normalized, where + ": Normalize is not idempotent");

  Status valid;
  ruk::fuzz::no_throw("Validate", [&] { valid = config::Validate(normalized); });
  ruk::fuzz::no_throw("Validate", [&] { (void)config::Validate(first); });
  ruk::fuzz::no_throw("ActiveContents", [&] { (void)config::ActiveContents(first); });
  if (valid) {
    std::string saved = config::to_file_json(normalized);
    auto loaded = config::parse_config(saved);
    require(loaded.has_value(), where + ": a valid record's file does not read back", shown(saved));
    auto revalidated = config::Validate(*loaded);
    require(revalidated.has_value(), where + ": a valid record fails Validate after reading its file",
            revalidated ? "" : revalidated.error().text() + " in " + shown(saved));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ruk::fuzz::no_throw("config reader", [&] {
    auto file = config::parse_config(text);
    auto body = config::parse_config_prefix(text);
    // The file form is stricter: what it reads, the body form reads the same way.
    if (file) {
      require(body.has_value() && *body == *file, "a file the file form reads is read differently as a body");
      check_record(*file, "file form");
    } else if (body) {
      check_record(*body, "body form");
    }
  });
  return 0;
}
