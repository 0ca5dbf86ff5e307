/*
 * Checks a downloaded binary against its minisign signature, with the work split between two
 * processes. The parent downloads the signature text and runs its own executable again, passing
 * the file, version, signature text and keys as arguments. The child parses them, loads libcrypto,
 * checks both signatures and the version, and answers with its exit status and one line of output.
 * Keys are parsed when they are loaded and once more in the child, so a bad key is reported early.
 */
#include "internal/updater/signature.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "internal/common/text.hpp"
#include "internal/platform/dynlib.hpp"
#include "internal/platform/fs.hpp"
#include "internal/platform/process.hpp"
#include "internal/updater/updater.hpp"

#ifndef RUK_UPDATE_PUBLIC_KEYS
#define RUK_UPDATE_PUBLIC_KEYS ""
#endif

namespace ruk::updater {

namespace {

using Clock = std::chrono::steady_clock;

// A key's 42 bytes make 56 base64 characters without padding; a signature's 74 make 100, ending in
// one '='.
constexpr std::size_t keyBytes = 2 + 8 + 32;
constexpr std::size_t signatureBytes = 2 + 8 + 64;
// This prefix ends at the colon, while the trusted one includes the blank, so that the comment
// proper starts right after it.
constexpr std::string_view untrustedPrefix = "untrusted comment:";
constexpr std::string_view trustedPrefix = "trusted comment: ";
// Far more than the four short lines of a real signature file.
constexpr std::size_t maxSignatureBytes = 16 * 1024;
// Hashing tens of megabytes on the board takes seconds, not minutes.
constexpr auto verifyLimit = std::chrono::seconds(60);
constexpr std::size_t maxVerifyOutput = 4096;
constexpr const char* defaultCryptoLibrary = "libcrypto.so.3";

// The caller must have checked that from holds at least at + N bytes; nothing is checked here.
template <std::size_t N>
void copyBytes(std::array<std::uint8_t, N>& to, const std::string& from, std::size_t at) {
  std::copy_n(from.begin() + static_cast<std::ptrdiff_t>(at), N, to.begin());
}

std::string_view withoutCR(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// ---- The format

ruk::Result<PublicKey> parsePublicKey(std::string_view line) {
  std::string raw;
  if (!base64_decode(line, raw, true)) return fail("public key is not valid base64");
  if (raw.size() != keyBytes) {
    return fail("public key has " + std::to_string(raw.size()) + " bytes, not " + std::to_string(keyBytes));
  }
  // The length check above makes these two reads valid. Keys are marked "Ed" even though the
  // accepted signatures are marked "ED".
  if (raw[0] != 'E' || raw[1] != 'd') return fail("public key is not an Ed25519 key");
  PublicKey key;
  copyBytes(key.id, raw, 2);
  copyBytes(key.key, raw, 10);
  return key;
}

ruk::Result<SignatureFile> parseSignatureFile(std::string_view text) {
  std::vector<std::string_view> lines;
  // A final line break adds no empty line: "a\nb\n" gives two lines. Without one, start steps past
  // the end and the loop stops as well.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t eol = text.find('\n', start);
    if (eol == std::string_view::npos) eol = text.size();
    lines.push_back(withoutCR(text.substr(start, eol - start)));
    start = eol + 1;
  }
  if (lines.size() < 4) return fail("signature file is truncated: " + std::to_string(lines.size()) + " of 4 lines");
  // Empty lines after the fourth are tolerated, text is not.
  for (std::size_t i = 4; i < lines.size(); ++i) {
    if (!lines[i].empty()) return fail("signature file has more than 4 lines");
  }
  if (!lines[0].starts_with(untrustedPrefix)) return fail("signature file does not begin with an untrusted comment");

  std::string raw;
  if (!base64_decode(lines[1], raw, true)) return fail("signature file: the signature is not valid base64");
  if (raw.size() != signatureBytes) {
    return fail("signature file: the signature has " + std::to_string(raw.size()) + " bytes, not " +
                std::to_string(signatureBytes));
  }
  // Named apart from unknown algorithms because the file is otherwise well formed; verifyFile only
  // checks signatures made over the digest.
  if (raw[0] == 'E' && raw[1] == 'd') {
    return fail("signature uses the legacy algorithm (the whole file signed), which is not accepted");
  }
  if (raw[0] != 'E' || raw[1] != 'D') return fail("signature uses an unknown algorithm");
  SignatureFile sig;
  // The id takes bytes 2 to 9 and the signature bytes 10 to 73, all covered by the length check.
  copyBytes(sig.keyId, raw, 2);
  copyBytes(sig.signature, raw, 10);

  if (!lines[2].starts_with(trustedPrefix)) return fail("signature file has no trusted comment");
  // Kept byte for byte, blanks included, because the second signature covers this exact text; only
  // the carriage return of the line end is gone.
  sig.trustedComment = std::string(lines[2].substr(trustedPrefix.size()));

  if (!base64_decode(lines[3], raw, true)) return fail("signature file: the comment signature is not valid base64");
  if (raw.size() != sig.commentSignature.size()) {
    return fail("signature file: the comment signature has " + std::to_string(raw.size()) + " bytes, not " +
                std::to_string(sig.commentSignature.size()));
  }
  copyBytes(sig.commentSignature, raw, 0);
  return sig;
}

// Walks the fields between blanks and compares each one whole and case-sensitively, so
// "version=1.2.1" does not name 1.2. A version that itself contains a blank can never match.
bool commentNamesVersion(std::string_view comment, std::string_view version) {
  const std::string want = "version=" + std::string(version);
  std::size_t at = 0;
  while (at < comment.size()) {
    std::size_t start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    std::size_t end = comment.find_first_of(" \t", start);
    if (end == std::string_view::npos) end = comment.size();
    if (comment.substr(start, end - start) == want) return true;
    at = end;
  }
  return false;
}

std::string keyIdText(const std::array<std::uint8_t, 8>& id) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  // Reversed because the id is stored lowest byte first: 01 00 00 00 00 00 00 AB prints as
  // AB00000000000001. Leading zeros are kept.
  for (auto it = id.rbegin(); it != id.rend(); ++it) {
    out.push_back(digits[*it >> 4]);
    out.push_back(digits[*it & 0xF]);
  }
  return out;
}

std::string signatureURL(std::string_view binaryURL) {
  std::size_t end = binaryURL.find_first_of("?#");
  if (end == std::string_view::npos) end = binaryURL.size();
  std::string out(binaryURL.substr(0, end));
  out.append(".minisig");
  out.append(binaryURL.substr(end));
  return out;
}

// ---- The keys

std::string_view builtInPublicKeys() { return RUK_UPDATE_PUBLIC_KEYS; }

// Returns the built-in keys first, then the file's, in order and with duplicates kept. One bad key
// fails the whole load instead of quietly shortening the list.
ruk::Result<std::vector<std::string>> loadPublicKeys(std::string_view builtIn, const std::string& file,
                                                     bool missingFileIsEmpty) {
  std::vector<std::string> keys;
  constexpr std::string_view separators = " \t\r\n,";
  for (std::size_t at = 0;;) {
    std::size_t start = builtIn.find_first_not_of(separators, at);
    if (start == std::string_view::npos) break;
    // After the last key the search returns npos, the largest value, so min picks the end of the
    // text.
    std::size_t end = std::min(builtIn.find_first_of(separators, start), builtIn.size());
    std::string_view key = builtIn.substr(start, end - start);
    if (auto parsed = parsePublicKey(key); !parsed) return fail("built-in " + parsed.error().text());
    keys.emplace_back(key);
    at = end;
  }
  if (file.empty()) return keys;

  auto text = platform::read_whole_file(file);
  if (!text) {
    // Only absence is forgiven; a file without read permission, or a directory, remains an error.
    if (missingFileIsEmpty && text.error().code() == std::errc::no_such_file_or_directory) return keys;
    return fail(text.error());
  }
  std::size_t number = 0;
  for (std::size_t start = 0; start < text->size();) {
    std::size_t eol = std::min(text->find('\n', start), text->size());
    std::string_view line = trim_space(std::string_view(*text).substr(start, eol - start));
    start = eol + 1;
    // Counted before the skip below, so that an error names the line an editor would show.
    ++number;
    // Skipping the comment line lets a public key file written by minisign be used as it is.
    if (line.empty() || line.starts_with(untrustedPrefix)) continue;
    auto parsed = parsePublicKey(line);
    if (!parsed) return fail(file + ":" + std::to_string(number) + ": " + parsed.error().text());
    keys.emplace_back(line);
  }
  return keys;
}

// ---- The check, parent's side

Status verifySignature(const std::string& file, const std::string& version, const std::string& signatureText,
                       const std::vector<std::string>& keys, Cancel& cancel) {
  // Without this the child would start only to report the signing key as not trusted, hiding that
  // there are no keys at all.
  if (keys.empty()) return fail("signature: no public key to check it with");
  // The order must match what verifyMain reads: file, version and signature text at 2, 3 and 4,
  // keys from 5 on.
  std::vector<std::string> argv = {"ruk-kiosk", std::string(verifyCommand), file, version, signatureText};
  argv.insert(argv.end(), keys.begin(), keys.end());
  const auto verify_deadline = Clock::now() + verifyLimit;
  // The check's own deadline may come first; that one reads as the check's error.
  const auto stop_at = std::min(verify_deadline, cancel.deadline());
  // This link leads to the running program even after its file was renamed or replaced, so parent
  // and child agree on the arguments.
  auto child = platform::run("/proc/self/exe", argv, stop_at - Clock::now(), cancel.fd(), maxVerifyOutput);
  using Stop = platform::RunResult::Stop;
  // Both deadlines stop the child in the same way, so the clock tells them apart. With 20 seconds
  // left in cancel, the child stops at 20, well before the 60 of verifyLimit, and cancel's error
  // is returned.
  if (child.stopped == Stop::cancel || (child.stopped == Stop::limit && Clock::now() < verify_deadline)) {
    return fail(cancel.error());
  }
  if (child.status) return {};
  std::string_view line = child.output;
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Only a single line from a child that ended by itself counts as its verdict. Other output, such
  // as a loader message, is dropped in favour of the exit status.
  if (child.stopped == Stop::none && line.starts_with("signature") && line.find('\n') == std::string_view::npos) {
    return fail(std::string(line));
  }
  return fail("signature check failed: " + child.status.error().text());
}

Status checkSignature(const std::string& binaryURL, const std::string& file, const std::string& version,
                      const Updater& u, Cancel& cancel) {
  auto text = downloadString(signatureURL(binaryURL), u, cancel, maxSignatureBytes);
  if (!text) {
    // Both branches make the error begin with "signature", as the errors of verifySignature do.
    if (text.error().code() == std::errc::file_too_large) return fail("signature file is too large");
    return fail(Error::wrap("signature", text.error()));
  }
  return verifySignature(file, version, *text, u.PublicKeys, cancel);
}

// ---- The check, child's side
//
// libcrypto's few functions are declared here with opaque types: no build-time
// dependency on its headers (the board's cross build has none).

namespace {

struct EvpMdCtx;
struct EvpMd;
struct EvpPkey;
constexpr int evpPkeyEd25519 = 1087;  // NID_ED25519

struct Crypto {
  // The pointers below lead into this library's code, so they may be used only while it is loaded;
  // one object holds both.
  platform::DynamicLibrary lib;
  EvpMdCtx* (*md_ctx_new)() = nullptr;
  void (*md_ctx_free)(EvpMdCtx*) = nullptr;
  const EvpMd* (*blake2b512)() = nullptr;
  int (*digest_init)(EvpMdCtx*, const EvpMd*, void* engine) = nullptr;
  int (*digest_update)(EvpMdCtx*, const void*, std::size_t) = nullptr;
  int (*digest_final)(EvpMdCtx*, unsigned char*, unsigned int*) = nullptr;
  EvpPkey* (*new_raw_public_key)(int type, void* engine, const unsigned char*, std::size_t) = nullptr;
  void (*pkey_free)(EvpPkey*) = nullptr;
  int (*verify_init)(EvpMdCtx*, void** pkey_ctx, const EvpMd*, void* engine, EvpPkey*) = nullptr;
  int (*verify)(EvpMdCtx*, const unsigned char*, std::size_t, const unsigned char*, std::size_t) = nullptr;

  static ruk::Result<Crypto> load(const char* soname) {
    auto lib = platform::DynamicLibrary::open(soname);
    if (!lib) return fail(lib.error());
    Crypto c{std::move(*lib)};
    // Shared by all the binds, so one check after the last covers every function.
    Status missing;
    c.lib.bind(c.md_ctx_new, "EVP_MD_CTX_new", missing);
    c.lib.bind(c.md_ctx_free, "EVP_MD_CTX_free", missing);
    c.lib.bind(c.blake2b512, "EVP_blake2b512", missing);
    c.lib.bind(c.digest_init, "EVP_DigestInit_ex", missing);
    c.lib.bind(c.digest_update, "EVP_DigestUpdate", missing);
    c.lib.bind(c.digest_final, "EVP_DigestFinal_ex", missing);
    c.lib.bind(c.new_raw_public_key, "EVP_PKEY_new_raw_public_key", missing);
    c.lib.bind(c.pkey_free, "EVP_PKEY_free", missing);
    c.lib.bind(c.verify_init, "EVP_DigestVerifyInit", missing);
    c.lib.bind(c.verify, "EVP_DigestVerify", missing);
    if (!missing) return fail(missing.error());
    return c;
  }

  // The file's BLAKE2b-512 digest, read in pieces.
  ruk::Result<std::array<std::uint8_t, 64>> digestFile(const std::string& path) const {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno("open", path, errno));
    EvpMdCtx* ctx = md_ctx_new();
    // A failure here skips the loop but not the cleanup: every path reaches the close and the free
    // below.
    bool ok = ctx && digest_init(ctx, blake2b512(), nullptr) == 1;
    Error read_error;
    bool read_failed = false;
    // One 64 KiB buffer serves a file of any length: 200,000 bytes take three full pieces and one
    // of 3,392.
    std::vector<char> buf(std::size_t{1} << 16);
    while (ok) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Built at once, since the close below could change errno.
        read_error = Error::from_errno("read", path, errno);
        read_failed = true;
        break;
      }
      if (n == 0) break;
      ok = digest_update(ctx, buf.data(), static_cast<std::size_t>(n)) == 1;
    }
    ::close(fd);
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    ok = ok && !read_failed && digest_final(ctx, digest.data(), &len) == 1 && len == digest.size();
    if (ctx) md_ctx_free(ctx);
    // Reported ahead of the general message because it names the path and the cause.
    if (read_failed) return fail(read_error);
    if (!ok) return fail("the crypto library could not hash the file");
    return digest;
  }

  // Whether signature is key's Ed25519 signature of message.
  bool verifies(const PublicKey& key, const std::array<std::uint8_t, 64>& signature,
                std::string_view message) const {
    EvpPkey* pkey = new_raw_public_key(evpPkeyEd25519, nullptr, key.key.data(), key.key.size());
    EvpMdCtx* ctx = pkey ? md_ctx_new() : nullptr;
    // Ed25519 takes no separate digest, so that argument must be null. The library returns 1 only
    // for a match; 0 and negative results both count as not verified.
    bool good = ctx && verify_init(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                verify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
    if (ctx) md_ctx_free(ctx);
    if (pkey) pkey_free(pkey);
    return good;
  }
};

// Runs the cheap checks first: the text is parsed and the key chosen before the library is loaded
// or the file hashed. The version comes last, because the comment means nothing until its own
// signature has matched.
Status verifyFile(const std::string& file, std::string_view version, std::string_view signatureText,
                  const std::vector<std::string_view>& keys) {
  auto sig = parseSignatureFile(signatureText);
  if (!sig) return fail(sig.error());
  std::optional<PublicKey> key;
  for (std::string_view line : keys) {
    auto parsed = parsePublicKey(line);
    if (!parsed) return fail("signature check: " + parsed.error().text());
    // The id only selects the key; the signature still has to match it. If two keys share an id,
    // the later one is used.
    if (parsed->id == sig->keyId) key = *parsed;
  }
  if (!key) return fail("signature was made with key " + keyIdText(sig->keyId) + ", which is not trusted");

  // The library to load; tests name a missing one to see the check fail cleanly.
  const char* soname = std::getenv("RUK_KIOSK_CRYPTO_LIBRARY");
  // An empty variable counts as unset.
  auto crypto = Crypto::load(soname && *soname ? soname : defaultCryptoLibrary);
  if (!crypto) return fail("signature check: could not load the crypto library: " + crypto.error().text());
  auto digest = crypto->digestFile(file);
  if (!digest) return fail("signature check: " + digest.error().text());
  // The signed message is the digest's 64 raw bytes, not its hexadecimal text.
  std::string_view digestBytes(reinterpret_cast<const char*>(digest->data()), digest->size());
  if (!crypto->verifies(*key, sig->signature, digestBytes)) return fail("signature does not match the file");

  // The signature's 64 bytes go in front of the comment, which ties the comment to this one file:
  // a comment signed for another release does not match here.
  std::string signedComment(reinterpret_cast<const char*>(sig->signature.data()), sig->signature.size());
  signedComment.append(sig->trustedComment);
  if (!crypto->verifies(*key, sig->commentSignature, signedComment)) {
    return fail("signature of the trusted comment does not match");
  }
  if (!commentNamesVersion(sig->trustedComment, version)) {
    return fail("signature is not for version " + quote(version) + ": trusted comment " + quote(sig->trustedComment));
  }
  return {};
}

}  // namespace

int verifyMain(int argc, char** argv) {
  if (argc < 5 || argv[1] != verifyCommand) return 2;
  // With argc at 5 the range is empty, and verifyFile reports the signing key as not trusted.
  std::vector<std::string_view> keys(argv + 5, argv + argc);
  Status st = verifyFile(argv[2], argv[3], argv[4], keys);
  if (st) return 0;
  std::string line;
  // The parent accepts one line only, so line breaks inside the error become blanks.
  for (char c : st.error().text()) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  line.push_back('\n');
  const char* data = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    // A write to a pipe may take only part of the data, hence the loop. If it fails, the text is
    // lost but exit status 1 still reports the failure.
    ssize_t n = ::write(1, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  return 1;
}

}  // namespace ruk::updater
