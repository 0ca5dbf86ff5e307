// The JSON form of the configuration record: writing with the service's escapes and
// member order, reading with exact-then-case-insensitive keys and strict kinds.

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parser.hpp>
#include <boost/json/value.hpp>
#include <array>
#include <limits>
#include <span>
#include <variant>
#include <vector>

#include "internal/common/json_writer.hpp"
#include "internal/common/text.hpp"
#include "internal/config/body.hpp"
#include "internal/config/config.hpp"

namespace json = boost::json;

namespace ruk::config {

namespace {

// One writer serves both layouts: the JsonWriter passed in decides on indentation, so member order
// and omission rules cannot drift apart between the API and the file. The order of the calls below
// is the order in the text.
void write_config(JsonWriter& w, const Config& cfg) {
  w.begin_object();
  w.member("kioskId", cfg.KioskID);
  w.member("name", cfg.Name);
  w.member("frameUrl", cfg.FrameURL);
  // An empty list is left out rather than written as []. Reading the text back gives the same
  // record, because an absent member leaves its field empty.
  if (!cfg.Contents.empty()) {
    w.key("contents").begin_array();
    for (const Content& c : cfg.Contents) {
      w.begin_object();
      if (!c.ID.empty()) w.member("id", c.ID);
      if (!c.Name.empty()) w.member("name", c.Name);
      w.member("url", c.URL);
      w.member("durationSeconds", static_cast<std::int64_t>(c.DurationSeconds));
      w.member("enabled", c.Enabled);
      w.member("persist", c.Persist);
      w.end_object();
    }
    w.end_array();
  }
  if (!cfg.Sounds.empty()) {
    w.key("sounds").begin_object();
    for (const auto& [key, url] : cfg.Sounds) w.member(key, url);
    w.end_object();
  }
  if (!cfg.ManagementURL.empty()) w.member("managementUrl", cfg.ManagementURL);
  if (!cfg.ChromiumPath.empty()) w.member("chromiumPath", cfg.ChromiumPath);
  if (!cfg.ChromiumArgs.empty()) {
    w.key("chromiumArgs").begin_array();
    for (const std::string& a : cfg.ChromiumArgs) w.string(a);
    w.end_array();
  }
  w.member("lastModifiedAt", format_rfc3339(cfg.LastModifiedAt));
  w.end_object();
}

// Folds a member key for the case-insensitive match: ASCII letters to lower case,
// and the two non-ASCII letters whose simple case folding is an ASCII letter
// (KELVIN SIGN to k, LATIN SMALL LETTER LONG S to s).
std::string fold_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  // Walks the key by code point, since the two special letters take several bytes: KELVIN SIGN
  // followed by "ioskID" folds to "kioskid". Bytes that do not decode are copied unchanged, so
  // such a key matches no ASCII table row.
  for (std::size_t i = 0; i < key.size();) {
    Rune r = decode_rune(key, i);
    if (r.valid && r.value == 0x212A) {
      out.push_back('k');
    } else if (r.valid && r.value == 0x17F) {
      out.push_back('s');
    } else if (r.value < 0x80 && r.valid) {
      char c = key[i];
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    } else {
      out.append(key.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

// Finds which row of a field table a member key names: an exact match first,
// otherwise a match ignoring letter case. Returns -1 when none does.
int match_key(std::string_view key, std::span<const BodyField> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i].key) return static_cast<int>(i);
  }
  std::string folded = fold_key(key);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (folded == ascii_lower(fields[i].key)) return static_cast<int>(i);
  }
  return -1;
}

const char* kind_name(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return "number";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "value";
}

Error type_error(const json::value& v, std::string_view where, std::string_view want) {
  return Error("cannot unmarshal " + std::string(kind_name(v)) + " into " + std::string(where) + " of type " +
               std::string(want));
}

// How a value is read into a field of each type; where names the field in errors.
// A member that is null leaves its field as it is.
Status read_value(const json::value& v, std::string_view where, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(type_error(v, where, "string"));
  // The parser lets ill-formed bytes through, so they are replaced here before the text enters the
  // record: the byte FF after an "a" becomes U+FFFD.
  out = to_valid_utf8(v.get_string());
  return {};
}

Status read_value(const json::value& v, std::string_view where, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_bool()) return fail(type_error(v, where, "bool"));
  out = v.get_bool();
  return {};
}

Status read_value(const json::value& v, std::string_view where, std::int32_t& out) {
  if (v.is_null()) return {};
  // Boost.JSON holds a number as int64 only when it is written without fraction or exponent and
  // fits. So 1.0 and 1e2 arrive as doubles and 18446744073709551615 as uint64, and they fall
  // through to the error; 2147483648 is an int64 but fails the range test.
  if (v.is_int64()) {
    std::int64_t n = v.get_int64();
    if (n >= std::numeric_limits<std::int32_t>::min() && n <= std::numeric_limits<std::int32_t>::max()) {
      out = static_cast<std::int32_t>(n);
      return {};
    }
  }
  return fail(type_error(v, where, "int32"));
}

Status read_value(const json::value& v, std::string_view where, Timestamp& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return fail(type_error(v, where, "time"));
  auto t = parse_rfc3339(v.get_string());
  if (!t) return fail(t.error());
  out = *t;
  return {};
}

Status read_value(const json::value& v, std::string_view where, Sounds& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(type_error(v, where, "object"));
  // Replaces what an earlier member stored instead of merging: "sounds" followed by "SOUNDS"
  // leaves just the second map.
  out.clear();
  const std::string value_where = std::string(where) + " value";
  for (const auto& sound : v.get_object()) {
    // Starts empty for each entry, so a null address is kept as an empty text under its key.
    std::string url;
    if (auto r = read_value(sound.value(), value_where, url); !r) return r;
    // Two keys that differ in the document can become equal once ill-formed bytes are replaced;
    // the later entry then wins.
    out.insert_or_assign(to_valid_utf8(sound.key()), std::move(url));
  }
  return {};
}

Status read_value(const json::value& v, std::string_view where, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(type_error(v, where, "array"));
  out.clear();
  for (const json::value& item : v.get_array()) {
    std::string text;
    // A null item becomes an empty argument, and an error names the list without the item's index.
    if (auto r = read_value(item, where, text); !r) return r;
    out.push_back(std::move(text));
  }
  return {};
}

// Contents are records read through their own table (below).
Status read_value(const json::value& v, std::string_view where, std::vector<Content>& out);

// Reads the members of an object that a table names. An error names a member as the
// table spells it, after prefix and a dot when prefix is not empty; where names the
// object itself.
Status read_fields(const json::value& v, std::string_view where, std::string_view prefix,
                   std::span<const BodyField> fields) {
  // A failure ends the loop, but members read before it have already been stored in their targets.
  // A caller that must keep its old values on error has to read into temporaries, as the record
  // readers do with a local Config and Content.
  if (v.is_null()) return {};
  if (!v.is_object()) return fail(type_error(v, where, "object"));
  for (const auto& member : v.get_object()) {
    int k = match_key(member.key(), fields);
    if (k < 0) continue;
    const BodyField& f = fields[static_cast<std::size_t>(k)];
    std::string named;
    if (!prefix.empty()) named = std::string(prefix) + "." + std::string(f.key);
    std::string_view field = prefix.empty() ? f.key : std::string_view(named);
    // The pointer type held by the table row picks the read_value overload, so a new field type
    // needs both an overload and an entry in the variant. The field view may refer to named, which
    // therefore has to live through this call.
    Status st = std::visit([&](auto* target) { return read_value(member.value(), field, *target); }, f.target);
    if (!st) return st;
  }
  return {};
}

// The records' members under the keys their JSON form names them by.
std::array<BodyField, 6> content_fields(Content& c) {
  // The rows point into the record, so the table must not be used after the record is moved from
  // or destroyed.
  return {{
      {"id", &c.ID},
      {"name", &c.Name},
      {"url", &c.URL},
      {"durationSeconds", &c.DurationSeconds},
      {"enabled", &c.Enabled},
      {"persist", &c.Persist},
  }};
}

std::array<BodyField, 9> config_fields(Config& cfg) {
  return {{
      {"kioskId", &cfg.KioskID},
      {"name", &cfg.Name},
      {"frameUrl", &cfg.FrameURL},
      {"contents", &cfg.Contents},
      {"sounds", &cfg.Sounds},
      {"managementUrl", &cfg.ManagementURL},
      {"chromiumPath", &cfg.ChromiumPath},
      {"chromiumArgs", &cfg.ChromiumArgs},
      {"lastModifiedAt", &cfg.LastModifiedAt},
  }};
}

Status read_value(const json::value& v, std::string_view where, std::vector<Content>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return fail(type_error(v, where, "array"));
  out.clear();
  out.reserve(v.get_array().size());
  for (const json::value& item : v.get_array()) {
    // One element is added per item, so the current size is the item's index: the second item is
    // read as contents[1] and its url as contents[1].url.
    std::string at = std::string(where) + "[" + std::to_string(out.size()) + "]";
    Content c;
    if (auto r = read_fields(item, at, at, content_fields(c)); !r) return r;
    out.push_back(std::move(c));
  }
  return {};
}

Result<Config> read_config(const json::value& root) {
  // Starts from an empty record, not DefaultConfig: a null document or an empty object gives empty
  // fields and the unset time.
  Config cfg;
  if (auto r = read_fields(root, "configuration", "", config_fields(cfg)); !r) return fail(r.error());
  return cfg;
}

json::parse_options parse_options() {
  json::parse_options opt;
  // Boost.JSON stops at 32 levels by default; text nested deeper than the limit set here is
  // refused as a syntax error.
  opt.max_depth = 1000;
  // Invalid UTF-8 inside strings is read and replaced by U+FFFD, not refused.
  opt.allow_invalid_utf8 = true;
  return opt;
}

Error syntax_error(const boost::system::error_code& ec, std::size_t offset, std::string_view text) {
  // Truncated and blank text share one message. The second test makes blank text independent of
  // which code the parser reports for it.
  if (ec == json::error::incomplete || text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error("unexpected end of JSON input");
  }
  return Error("invalid JSON at offset " + std::to_string(offset) + ": " + ec.message());
}

Result<json::value> parse_value(std::string_view text, bool whole, json::storage_ptr sp) {
  json::parser p(std::move(sp), parse_options());
  boost::system::error_code ec;
  // write accepts nothing but white space after the value, while write_some stops at the end of
  // the first value and ignores the rest.
  std::size_t used = whole ? p.write(text.data(), text.size(), ec) : p.write_some(text.data(), text.size(), ec);
  if (ec) return fail(syntax_error(ec, used, text));
  return p.release();
}

Result<Config> parse(std::string_view text, bool whole) {
  unsigned char buffer[4096];
  // Small documents are parsed within the stack buffer; larger ones make the resource take heap
  // blocks. The storage_ptr does not own the resource, so the parsed value is declared after it
  // and destroyed before it, and the returned record must hold its own copies of the texts.
  json::monotonic_resource mr(buffer, sizeof buffer);
  auto root = parse_value(text, whole, json::storage_ptr(&mr));
  if (!root) return fail(root.error());
  return read_config(*root);
}

}  // namespace

void append_json(std::string& out, const Config& cfg) {
  JsonWriter w(out);
  write_config(w, cfg);
}

std::string to_json(const Config& cfg) {
  std::string out;
  out.reserve(512);
  append_json(out, cfg);
  return out;
}

std::string to_file_json(const Config& cfg) {
  std::string out;
  out.reserve(1024);
  JsonWriter w(out, 2);
  write_config(w, cfg);
  out.push_back('\n');
  return out;
}

Result<Config> parse_config(std::string_view text) { return parse(text, true); }

Status readBodyFields(std::string_view body, std::span<const BodyField> fields) {
  return readJSONFields(body, fields, false);
}

// Fields whose member is absent or null keep the value the caller gave them, which lets a caller
// set its defaults beforehand.
Status readJSONFields(std::string_view body, std::span<const BodyField> fields, bool whole) {
  unsigned char buffer[2048];
  json::monotonic_resource mr(buffer, sizeof buffer);
  auto root = parse_value(body, whole, json::storage_ptr(&mr));
  if (!root) return fail(root.error());
  return read_fields(*root, "request", "", fields);
}

Result<Config> parse_config_prefix(std::string_view text) { return parse(text, false); }

}  // namespace ruk::config
