/*
 * Appends JSON text straight to the caller's string, with no tree in between. Each value and key
 * first passes through before_value, which decides on comma and line break from one flag per open
 * container, so the calls must come in document order: a key, then its value, and a matching end
 * for each begin. The writer does not check that order. Plain stretches of a string are copied in
 * runs, and only escapes break them.
 */
#include "internal/common/json_writer.hpp"

#include <charconv>

#include "internal/common/text.hpp"

namespace ruk {

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  std::size_t plain = 0;  // start of the pending run that needs no escape
  auto flush = [&](std::size_t end) { out.append(s.data() + plain, end - plain); };
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      Rune r = decode_rune(s, i);
      if (!r.valid) {
        flush(i);
        out += "\\ufffd";
        plain = i + 1;
      } else if (r.value == 0x2028 || r.value == 0x2029) {
        flush(i);
        out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
        plain = i + r.size;
      }
      i += r.size;
      continue;
    }
    if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (b) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[b >> 4]);
        out.push_back(hex[b & 15]);
    }
    ++i;
    plain = i;
  }
  flush(s.size());
  out.push_back('"');
}

void JsonWriter::newline(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::before_value() {
  // A value after its key shares the key's line and comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // No open container means a top-level value, which takes no separator.
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (indent_ > 0) newline(has_items_.size());
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::close(char c) {
  bool had = has_items_.back();
  has_items_.pop_back();
  // After the pop the size is the parent's depth, so the bracket lines up with the line that
  // opened it; an empty container stays "{}".
  if (had && indent_ > 0) newline(has_items_.size());
  out_.push_back(c);
  return *this;
}

JsonWriter& JsonWriter::end_object() { return close('}'); }
JsonWriter& JsonWriter::end_array() { return close(']'); }

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t v) {
  before_value();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, res.ptr);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_value();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_.append(json);
  return *this;
}

}  // namespace ruk
