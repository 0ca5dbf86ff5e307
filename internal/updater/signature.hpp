#pragma once
// Signed updates: the published binary comes with a signature file beside it, made with
// one of the trusted public keys, whose signed (trusted) comment names the published
// version. Files, keys and signatures are in the minisign format: an Ed25519 signature
// of the file's BLAKE2b-512 digest, then a second signature over the first one and the
// trusted comment. The format is parsed here; the cryptography is done by libcrypto,
// loaded only in a short-lived child process (`update-verify`), like the HTTPS client.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/error.hpp"

namespace ruk::updater {

class Cancel;
struct Updater;

// A public key line: base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key.
struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};
ruk::Result<PublicKey> parsePublicKey(std::string_view line);

// A signature file: an untrusted comment line, base64 of the algorithm ("ED": the file's
// BLAKE2b-512 digest is signed), the key id and the signature, the trusted comment line,
// and base64 of the signature over (signature || trusted comment).
struct SignatureFile {
  std::array<std::uint8_t, 8> keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;
  std::array<std::uint8_t, 64> commentSignature{};
};
ruk::Result<SignatureFile> parseSignatureFile(std::string_view text);

// Whether the trusted comment holds the field "version=V" exactly (fields separated by blanks).
bool commentNamesVersion(std::string_view comment, std::string_view version);

// The key id as minisign prints it: 16 upper-case hex digits, last byte first.
std::string keyIdText(const std::array<std::uint8_t, 8>& id);

// The trusted keys: those built in (separated by blanks, commas or line breaks) and those
// of the key file ("untrusted comment:" lines, blank lines and key lines; anything else
// is an error naming the file and line). Each is checked to be a valid key. An empty
// file path means no file; a missing file is an error unless missingFileIsEmpty.
ruk::Result<std::vector<std::string>> loadPublicKeys(std::string_view builtIn, const std::string& file,
                                                     bool missingFileIsEmpty);

// The keys built into this executable (the build setting RUK_UPDATE_PUBLIC_KEYS).
std::string_view builtInPublicKeys();

// The signature file's address: the binary's path followed by ".minisig", same query.
std::string signatureURL(std::string_view binaryURL);

// Verifies file against signatureText with one of keys and checks that its trusted
// comment names version, in a child process; errors begin with "signature".
Status verifySignature(const std::string& file, const std::string& version, const std::string& signatureText,
                       const std::vector<std::string>& keys, Cancel& cancel);

// Downloads the signature of the binary at binaryURL (capped) and verifies the
// downloaded file against it with the updater's keys.
Status checkSignature(const std::string& binaryURL, const std::string& file, const std::string& version,
                      const Updater& u, Cancel& cancel);

// The child's side: `EXE update-verify FILE VERSION SIGNATURE-TEXT KEY...` exits 0 when
// good, or prints one line (the error) and exits 1. The executable's main hands that
// command to verifyMain, and so must any test program that runs a check.
// RUK_KIOSK_CRYPTO_LIBRARY names another library to load (tests only).
inline constexpr std::string_view verifyCommand = "update-verify";
int verifyMain(int argc, char** argv);

}  // namespace ruk::updater
