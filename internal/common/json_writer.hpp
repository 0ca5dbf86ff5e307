#pragma once
// A small JSON writer with the service's output rules: HTML-safe string escapes
// (\u003c \u003e \u0026, \u2028 \u2029, \ufffd for invalid UTF-8), members in the
// order the caller writes them, compact or indented by two blanks per level.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ruk {

void append_json_string(std::string& out, std::string_view s);

class JsonWriter {
 public:
  // indent 0 writes the compact form; otherwise that many blanks per level.
  explicit JsonWriter(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(std::int64_t v);
  JsonWriter& boolean(bool v);
  JsonWriter& null();
  // An already encoded compact JSON value.
  JsonWriter& raw(std::string_view json);

  // Shorthands for a member with a plain value.
  JsonWriter& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  JsonWriter& member(std::string_view k, const char* s) { return key(k).string(s); }
  JsonWriter& member(std::string_view k, bool v) { return key(k).boolean(v); }
  JsonWriter& member(std::string_view k, std::int64_t v) { return key(k).integer(v); }
  JsonWriter& member(std::string_view k, int v) { return key(k).integer(v); }

 private:
  void before_value();
  void newline(std::size_t depth);
  JsonWriter& close(char c);

  std::string& out_;
  int indent_;
  std::vector<bool> has_items_;  // one entry per open container
  bool after_key_ = false;
};

}  // namespace ruk
