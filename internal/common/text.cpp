/*
 * Decodes and encodes UTF-8 by hand and builds trimming, repair and quoting on top. decode_rune is
 * the common base: it reports a bad sequence with length 1, so a loop that adds the returned size
 * moves forward on any input. The ASCII case and base64 helpers stand apart and work on single
 * bytes, independent of the locale.
 */
#include "internal/common/text.hpp"

namespace ruk {

bool is_unicode_space(char32_t c) {
  switch (c) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

Rune decode_rune(std::string_view s, std::size_t i) {
  // The caller must keep i below s.size(), since the first byte is read unchecked.
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const Rune bad{0xFFFD, 1, false};
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t c;
  char32_t min;
  // 0xC0 and 0xC1 could start only overlong forms and 0xF5 and up only values above U+10FFFF, so
  // they fall to the last branch.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; c = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; c = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; c = b0 & 0x07; min = 0x10000;
  } else {
    return bad;
  }
  if (i + need >= s.size()) return bad;
  for (std::size_t k = 1; k <= need; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return bad;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  // Well-formed bytes can still be overlong (E0 80 80 gives 0), a surrogate (ED A0 80 gives
  // 0xD800) or too large (F4 90 80 80 gives 0x110000).
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return bad;
  return {c, need + 1, true};
}

// The value must be a real code point, as only its size is looked at; U+FFFD becomes EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    if (r.valid) {
      out.append(s.substr(i, r.size));
    } else {
      append_utf8(out, 0xFFFD);
    }
    i += r.size;
  }
  return out;
}

std::string_view trim_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    Rune r = decode_rune(s, begin);
    if (!r.valid || !is_unicode_space(r.value)) break;
    begin += r.size;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last sequence (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decode_rune(s, start);
    // The decoded character must finish exactly at end: with "x", U+00A0 and a stray 0x80, the
    // step back lands on U+00A0, whose two bytes leave the 0x80 over, so the trim stops.
    if (!r.valid || start + r.size != end || !is_unicode_space(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

namespace {

// Characters that print as themselves inside a quoted text. Format and separator
// characters, controls and the non-ASCII spaces are written as escapes instead.
bool is_printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c < 0x7F) return true;
  if (c >= 0x80 && c <= 0xA0) return false;
  if (c == 0xAD || c == 0x061C || c == 0x180E || c == 0xFEFF) return false;
  if (is_unicode_space(c)) return false;
  if (c >= 0x200B && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches the last two code points of each plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xF0000) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    Rune r = decode_rune(s, i);
    // Writing the byte itself keeps bad input apart from a real U+FFFD, which prints as it is.
    if (!r.valid) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(hex[b >> 4]);
      out.push_back(hex[b & 15]);
      ++i;
      continue;
    }
    char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (is_printable(c)) {
      out.append(s.substr(i, r.size));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else if (c < 0x10000) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
          } else {
            out += "\\U";
            for (int shift = 28; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
          }
      }
    }
    i += r.size;
  }
  out.push_back('"');
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

bool base64_decode(std::string_view in, std::string& out, bool strict) {
  if (strict) {
    // With the size a multiple of four and at most two '=' removed, two, three or a full four
    // characters remain in the last group.
    if (in.empty() || in.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
    in.remove_suffix(pad);
  } else {
    while (!in.empty() && in.back() == '=') in.remove_suffix(1);
    // One leftover character holds six bits, too few for a byte.
    if (in.size() % 4 == 1) return false;
  }
  // A refused length leaves out untouched; a bad character found later leaves the bytes decoded
  // before it.
  out.clear();
  out.reserve(in.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = base64_value(c);
    if (v < 0) return false;
    // Old bits may run off the top of acc, since only the low bits still pending are read.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "TQ==" leaves four zero bits after 'M'; "TR==" decodes to the same byte but leaves 1, so
  // strict refuses it.
  return !strict || (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace ruk
