/*
 * Maps files to content types in two independent ways: by name extension, through a process-wide
 * table, and by content, through signature checks on the leading bytes. Registrations pass a media
 * type check before they reach the table, and both registration and lookup lower-case the
 * extension, so their keys agree. A shared mutex lets lookups run together while a registration
 * has the table to itself. Detection uses no shared state; it tries its signatures in a fixed
 * order and falls back to a scan for binary control bytes.
 */
#include "internal/webui/file_types.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "internal/common/text.hpp"

namespace ruk::webui {

namespace {

struct TypeTable {
  // Guards types: held shared to look up, exclusively to insert or replace.
  std::shared_mutex mu;
  std::map<std::string, std::string, std::less<>> types;  // lower-case extension -> type
};

TypeTable& table() {
  // Built on first use, which the language makes safe when several threads arrive at once; callers
  // still need the mutex for the map itself.
  static TypeTable t{.mu = {},
                     .types = {
                         {".avif", "image/avif"},
                         {".css", "text/css; charset=utf-8"},
                         {".gif", "image/gif"},
                         {".htm", "text/html; charset=utf-8"},
                         {".html", "text/html; charset=utf-8"},
                         {".ico", "image/vnd.microsoft.icon"},
                         {".jpeg", "image/jpeg"},
                         {".jpg", "image/jpeg"},
                         {".js", "text/javascript; charset=utf-8"},
                         {".json", "application/json"},
                         {".mjs", "text/javascript; charset=utf-8"},
                         {".mp3", "audio/mpeg"},
                         {".mp4", "video/mp4"},
                         {".ogg", "audio/ogg"},
                         {".pdf", "application/pdf"},
                         {".png", "image/png"},
                         {".svg", "image/svg+xml"},
                         {".txt", "text/plain; charset=utf-8"},
                         {".wasm", "application/wasm"},
                         {".wav", "audio/wav"},
                         {".webm", "video/webm"},
                         {".webp", "image/webp"},
                         {".xml", "text/xml; charset=utf-8"},
                     }};
  return t;
}

bool isTokenChar(char c) {
  // Where char is signed, bytes from 0x80 up are negative and fail the first test; where it is
  // unsigned, the second rejects them.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Cuts the longest run of token characters off the front of s. An empty result means s did not
// start with one, which checkMediaType treats as a syntax error.
std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isTokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

void skipSpace(std::string_view& s) {
  while (!s.empty() && (s[0] == ' ' || s[0] == '\t')) s.remove_prefix(1);
}

// Checks "type/subtype; name=value; ..." and reports whether a charset is among the
// parameters.
Result<bool> checkMediaType(std::string_view s) {
  skipSpace(s);
  if (takeToken(s).empty()) return fail("no media type");
  skipSpace(s);
  if (s.empty() || s[0] != '/') return fail("expected slash after first token");
  s.remove_prefix(1);
  if (takeToken(s).empty()) return fail("expected token after slash");
  bool charset = false;
  for (;;) {
    skipSpace(s);
    if (s.empty()) return charset;
    if (s[0] != ';') return fail("unexpected content after media subtype");
    s.remove_prefix(1);
    skipSpace(s);
    // A trailing ";" with nothing after it is accepted.
    if (s.empty()) return charset;
    std::string_view name = takeToken(s);
    // No space is allowed between the name and "=", and a name without "=" fails.
    if (name.empty() || s.empty() || s[0] != '=') return fail("invalid media parameter");
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '"') {
      std::size_t close = s.find('"', 1);
      if (close == std::string_view::npos) return fail("invalid media parameter");
      // s still starts with the opening quote, so this drops both quotes and the value: for
      // "utf-8" in quotes, close is 6 and 7 bytes go.
      s.remove_prefix(close + 1);
    } else if (takeToken(s).empty()) {
      return fail("invalid media parameter");
    }
    if (ascii_iequals(name, "charset")) charset = true;
  }
}

// Content sniffing over the first bytes, in the order browsers apply the patterns.

bool isWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

// An HTML tag name (upper case in sig) at the first non-blank byte, in any letter case,
// followed by a space or ">".
bool htmlSig(std::string_view data, std::string_view sig) {
  // The extra byte is the one that must follow the name, read as tt below.
  if (data.size() < sig.size() + 1) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    unsigned char db = static_cast<unsigned char>(data[i]);
    unsigned char b = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 turns a lower-case letter into upper case ('d' 0x64 becomes 'D' 0x44).
    // Only letters of sig are folded, so "<", "!" and digits must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (db != b) return false;
  }
  // Requiring an end to the name keeps "<B" from matching "<body>", where "o" follows.
  char tt = data[sig.size()];
  return tt == ' ' || tt == '>';
}

// Compares data with pat under mask, byte by byte. The mask must be at least as long as pat; where
// it is 0x00 any data byte passes, provided pat has 0x00 there too.
bool maskedSig(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (std::size_t i = 0; i < pat.size(); ++i) {
    auto u = [](char c) { return static_cast<unsigned char>(c); };
    if ((u(data[i]) & u(mask[i])) != u(pat[i])) return false;
  }
  return true;
}

bool mp4Sig(std::string_view data) {
  if (data.size() < 12) return false;
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  // The first four bytes are the box length, most significant byte first: 00 00 00 18 gives 24, so
  // the brands at 8, 16 and 20 are looked at.
  std::uint32_t box = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // A box reaching past the available bytes is refused, which keeps the loop's reads inside data;
  // so a box longer than the 512 bytes detection keeps never matches.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (std::size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the major brand's version number
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// Tab, line feed, form feed, carriage return, escape and all bytes from 0x80 up pass. Empty input
// counts as text.
bool textSig(std::string_view data) {
  for (char c : data) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  std::string_view type;
};

}  // namespace

Status addExtensionType(std::string_view ext, std::string_view type) {
  if (!ext.starts_with('.')) return fail("extension " + quote(ext) + " missing leading dot");
  // Checked before the lock is taken, so a bad type leaves the table unchanged.
  auto charset = checkMediaType(type);
  if (!charset) return fail(charset.error());
  std::string value(type);
  // Only the test ignores letter case; the type is stored as given. "text/css" becomes "text/css;
  // charset=utf-8", while "application/font-woff" stays as it is.
  if (ascii_lower(type).starts_with("text/") && !*charset) value += "; charset=utf-8";
  TypeTable& t = table();
  std::unique_lock lock(t.mu);
  t.types.insert_or_assign(ascii_lower(ext), std::move(value));
  return {};
}

std::vector<MimeTypeFailure> registerMimeTypes() {
  static constexpr std::pair<std::string_view, std::string_view> own[] = {
      {".js", "text/javascript"},           {".css", "text/css"},
      {".md", "text/markdown"},             {".woff", "application/font-woff"},
      {".woff2", "application/font-woff2"},
  };
  std::vector<MimeTypeFailure> failures;
  for (auto [ext, type] : own) {
    if (auto ok = addExtensionType(ext, type); !ok) failures.push_back({std::string(ext), ok.error().text()});
  }
  return failures;
}

std::string contentTypeByExtension(std::string_view ext) {
  if (ext.empty()) return {};
  TypeTable& t = table();
  std::string key = ascii_lower(ext);
  std::shared_lock lock(t.mu);
  auto it = t.types.find(key);
  // The copy is made while the shared lock is held, since a later registration may overwrite the
  // stored string.
  return it == t.types.end() ? std::string() : it->second;
}

// The result points at a string literal, so it stays valid after data is gone.
std::string_view detectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::size_t first = 0;
  while (first < data.size() && isWS(static_cast<unsigned char>(data[first]))) ++first;
  // The HTML, XML and plain text checks use this view without leading blanks; the others need
  // their bytes at fixed offsets from the start of data. Input that is empty or all blanks leaves
  // it empty and ends up as plain text.
  std::string_view text = data.substr(first);

  static constexpr std::string_view html[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",   "<BODY",   "<BR",  "<P",  "<!--",
  };
  for (std::string_view sig : html) {
    if (htmlSig(text, sig)) return "text/html; charset=utf-8";
  }
  if (maskedSig(text, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";
  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks.
  if (maskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  // UTF-16 has to be recognised by its mark: ASCII characters in it carry zero bytes, which
  // textSig would reject.
  if (maskedSig(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (maskedSig(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";

  // Signatures containing zero bytes need the sv suffix; converted from a plain literal, they
  // would end at the first zero.
  static constexpr Exact images[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM", "image/bmp"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
  };
  for (const Exact& e : images) {
    if (data.starts_with(e.sig)) return e.type;
  }
  if (maskedSig(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";

  if (data.starts_with(".snd")) return "audio/basic";
  // Ignores bytes 4 to 7, so that the container name at 0 and the format name at 8 decide: "RIFF"
  // leads to AVI or WAVE depending on the latter.
  const std::string_view riffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;
  // The literal is split because "A" is a hex digit and would otherwise be read as part of the
  // \x00 escape; "AVI " below is split for the same reason.
  if (maskedSig(data, riffMask, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (data.starts_with("ID3")) return "audio/mpeg";
  if (data.starts_with("OggS\x00"sv)) return "application/ogg";
  if (data.starts_with("MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (maskedSig(data, riffMask, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (maskedSig(data, riffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (mp4Sig(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3")) return "video/webm";

  // 34 bytes of anything, then "LP".
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static constexpr Exact others[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO", "font/otf"},
      {"ttcf", "font/collection"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : others) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // Has to come after the signatures, because some of them, such as "%PDF-" and "GIF89a", are
  // printable and their files could pass as text.
  if (textSig(text)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace ruk::webui
