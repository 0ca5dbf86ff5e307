/*
 * Tests the signature code against keys and signatures that minisign itself made, so the parsers
 * are held to the real format and not to a copy of their own assumptions. Most tests are tables:
 * each row changes one thing in good input and states the error it must cause. The parsing tests
 * stay in this process, while the last one runs the whole check through a child. That child is
 * this test program again, which is why it has its own main.
 */
#include "internal/updater/signature.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "internal/updater/updater.hpp"
#include "tests/support/minisign.hpp"
#include "tests/support/test_files.hpp"

namespace ruk::updater {
namespace {

using namespace std::chrono_literals;
using ruk::testing::makeKeyPair;
using ruk::testing::read_file;
using ruk::testing::signFile;
using ruk::testing::TempDir;
using ruk::testing::write_file;

// An encoder apart from the code under test, able to encode the wrong lengths and marks the tables
// need. Three bytes become four characters and missing ones become '=': "Ed" gives "RWQ=".
std::string base64(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(n >> 18) & 63]);
    out.push_back(alphabet[(n >> 12) & 63]);
    out.push_back(i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=');
    out.push_back(i + 2 < bytes.size() ? alphabet[n & 63] : '=');
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t eol = text.find('\n', start);
    // When no line break is left, the huge length is cut to the rest of the text by substr.
    out.push_back(text.substr(start, eol - start));
    if (eol == std::string::npos) break;
    start = eol + 1;
  }
  return out;
}

// Ends every line with a line break, so it undoes lines() for a text that ends in one.
std::string joined(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Two key pairs, a payload larger than one read of the digest loop, and signatures of
// it made by minisign, shared by the tests of this file.
class SignatureTest : public ::testing::Test {
 protected:
  // Runs once for the suite, since the tests only read what it makes; a test that changes data
  // does so in a directory of its own.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    keyA_ = makeKeyPair(dir(), "a");
    keyB_ = makeKeyPair(dir(), "b");
    std::string payload;
    // Writes "0,1,2," and so on until 200,000 bytes are reached, the same on every run. The digest
    // loop needs four reads of 64 KiB for it.
    for (int i = 0; payload.size() < 200'000; ++i) payload += std::to_string(i) + ",";
    write_file(payloadPath(), payload);
    // The version sits between a tab and a blank, so the later checks have to split the comment on
    // both.
    signFile(dir(), "a", payloadPath(), "timestamp:1700000000\tversion=2.0 file:ruk-kiosk-linux-arm");
    // Signs the same payload in the old format, into a file of its own so that the good signature
    // stays in place.
    signFile(dir(), "a", payloadPath(), "version=2.0", *dir_ / "legacy.minisig", {"-l"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static const std::string& dir() { return dir_->path(); }
  static std::string payloadPath() { return *dir_ / "payload"; }
  // An unreadable file gives an empty text, which the tests then refuse as a signature.
  static std::string signature() { return read_file(payloadPath() + ".minisig").value_or(""); }
  static std::string legacySignature() { return read_file(*dir_ / "legacy.minisig").value_or(""); }

  static TempDir* dir_;
  static std::string keyA_, keyB_;
};

TempDir* SignatureTest::dir_ = nullptr;
std::string SignatureTest::keyA_;
std::string SignatureTest::keyB_;

TEST_F(SignatureTest, ReadsWhatMinisignMakes) {
  auto key = parsePublicKey(keyA_);
  ASSERT_TRUE(key) << key.error().text();
  // The tool names the key by its id in the public key file's comment, in hexadecimal
  // without leading zeros.
  const std::string pub = read_file(dir() + "/a.pub").value_or("");
  std::string id = keyIdText(key->id);
  // Dropping at most size - 1 characters leaves one digit even for an id of zeros: "0012" becomes
  // "12" and "0000" becomes "0".
  id.erase(0, std::min(id.find_first_not_of('0'), id.size() - 1));
  EXPECT_EQ(lines(pub)[0], "untrusted comment: minisign public key " + id);

  const std::string text = signature();
  // Three spellings of one signature file: as made, without the final line break, and with CRLF
  // line ends. All must parse to the same fields.
  for (const std::string& variant : {text, text.substr(0, text.size() - 1),  // no final line break
                                     [&] {
                                       std::string crlf;
                                       for (const auto& l : lines(text)) crlf += l + "\r\n";
                                       return crlf;
                                     }()}) {
    auto sig = parseSignatureFile(variant);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->keyId, key->id);
    EXPECT_EQ(sig->trustedComment, "timestamp:1700000000\tversion=2.0 file:ruk-kiosk-linux-arm");
  }
}

TEST_F(SignatureTest, MalformedSignatureFilesAreRefused) {
  // Four lines exactly, so the rows below can replace any of them by index.
  const std::vector<std::string> good = lines(signature());
  ASSERT_EQ(good.size(), 4u);
  std::string sigBytes;
  {
    // The decoded signature line, to re-encode changed.
    std::vector<std::string> l = good;
    auto parsed = parseSignatureFile(joined(l));
    ASSERT_TRUE(parsed);
    // Put together again as 2 + 8 + 64 = 74 bytes, so that rows can shorten, lengthen or re-mark
    // it before encoding.
    sigBytes = "ED" + std::string(parsed->keyId.begin(), parsed->keyId.end()) +
               std::string(parsed->signature.begin(), parsed->signature.end());
  }
  // Replaces one line of the good file, so the error can only come from that line.
  auto with = [&](std::size_t index, std::string line) {
    std::vector<std::string> l = good;
    l[index] = std::move(line);
    return joined(l);
  };
  // The lengths follow from base64: the signature line has 100 characters, and without its last 4
  // the remaining 96 decode to 72 bytes. The comment signature cut to 40 characters gives 30
  // bytes. A text cut in the middle of its second line still counts as two lines.
  const struct {
    const char* name;
    std::string text;
    std::string want;  // the error's beginning
  } cases[] = {
      {"empty", "", "signature file is truncated: 0 of 4 lines"},
      {"cut after two lines", joined({good[0], good[1]}), "signature file is truncated: 2 of 4 lines"},
      {"cut inside the signature", good[0] + "\n" + good[1].substr(0, 50), "signature file is truncated: 2 of 4 lines"},
      {"signature base64 cut", with(1, good[1].substr(0, good[1].size() - 4)),
       "signature file: the signature has 72 bytes, not 74"},
      {"signature base64 unpadded", with(1, good[1].substr(0, good[1].size() - 1)),
       "signature file: the signature is not valid base64"},
      {"signature base64 garbled", with(1, "*" + good[1].substr(1)), "signature file: the signature is not valid base64"},
      {"signature one byte short", with(1, base64(sigBytes.substr(0, 73))),
       "signature file: the signature has 73 bytes, not 74"},
      {"signature one byte long", with(1, base64(sigBytes + "x")), "signature file: the signature has 75 bytes, not 74"},
      {"legacy algorithm", legacySignature(), "signature uses the legacy algorithm (the whole file signed)"},
      {"unknown algorithm", with(1, base64("EX" + sigBytes.substr(2))), "signature uses an unknown algorithm"},
      {"no untrusted comment", with(0, "comment: x"), "signature file does not begin with an untrusted comment"},
      {"no trusted comment", with(2, "untrusted comment: " + good[2]), "signature file has no trusted comment"},
      {"trusted comment without its blank", with(2, "trusted comment:version=2.0"), "signature file has no trusted comment"},
      {"comment signature cut", with(3, good[3].substr(0, 40)),
       "signature file: the comment signature has 30 bytes, not 64"},
      {"comment signature garbled", with(3, good[3].substr(0, 10) + "-" + good[3].substr(11)),
       "signature file: the comment signature is not valid base64"},
      {"a fifth line", joined(good) + "extra\n", "signature file has more than 4 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sig = parseSignatureFile(c.text);
    ASSERT_FALSE(sig);
    // Only the beginning is compared, so a row may leave out the tail of a longer message.
    EXPECT_TRUE(sig.error().text().starts_with(c.want)) << sig.error().text();
  }
}

TEST_F(SignatureTest, PublicKeyLines) {
  // Rebuilds the decoded key from its parsed fields. If parsing fails the result is empty, and the
  // size check below ends the test.
  const std::string raw = [&] {
    auto key = parsePublicKey(keyA_);
    return key ? "Ed" + std::string(key->id.begin(), key->id.end()) + std::string(key->key.begin(), key->key.end())
               : std::string();
  }();
  ASSERT_EQ(raw.size(), 42u);
  // Shows that parsing lost nothing and that the encoder above agrees with minisign.
  EXPECT_EQ(base64(raw), keyA_);
  // A key line has 56 characters. Cut to 52 it decodes to 39 bytes, and with four more to 45; 55
  // is no multiple of four, so it is not base64 at all. "ED" marks a signature, not a key.
  const struct {
    std::string line;
    std::string wantError;
  } cases[] = {
      {keyA_.substr(0, 52), "public key has 39 bytes, not 42"},
      {keyA_ + "AAAA", "public key has 45 bytes, not 42"},
      {"", "public key is not valid base64"},
      {keyA_.substr(0, 55), "public key is not valid base64"},
      {keyA_.substr(0, 20) + "." + keyA_.substr(21), "public key is not valid base64"},
      {base64("ED" + raw.substr(2)), "public key is not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto key = parsePublicKey(c.line);
    // Must stop the test on success, because the next line reads the error.
    ASSERT_FALSE(key) << c.line;
    EXPECT_EQ(key.error().text(), c.wantError) << c.line;
  }
}

TEST(TrustedComment, NamesTheVersionAsAWholeField) {
  // The accepted rows put the field first, in the middle and after two blanks. The refused ones
  // have a longer or shorter version, text joined to either end, another case, a colon for '=', or
  // a comma, which does not separate fields here.
  const struct {
    std::string_view comment, version;
    bool want;
  } cases[] = {
      {"version=1.2", "1.2", true},
      {"version=1.2 timestamp:1", "1.2", true},
      {"timestamp:1\tversion=1.2\tfile:x", "1.2", true},
      {"file:x  version=1.2", "1.2", true},
      {"version=1.2.1", "1.2", false},
      {"version=1.2", "1.2.1", false},
      {"version=1.2x", "1.2", false},
      {"xversion=1.2", "1.2", false},
      {"Version=1.2", "1.2", false},
      {"version= 1.2", "1.2", false},
      {"version:1.2", "1.2", false},
      {"version=1.2,file:x", "1.2", false},
      {"", "1.2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(commentNamesVersion(c.comment, c.version), c.want) << c.comment;
}

TEST(SignatureURL, FollowsThePathKeepsTheQuery) {
  // The suffix must land at the end of the path, with query and fragment following unchanged.
  const struct {
    std::string_view binary, want;
  } cases[] = {
      {"https://h/kiosk/ruk-kiosk-linux-arm?v=2.0", "https://h/kiosk/ruk-kiosk-linux-arm.minisig?v=2.0"},
      {"https://h/a?b=1&v=2#top", "https://h/a.minisig?b=1&v=2#top"},
      {"https://h/a", "https://h/a.minisig"},
  };
  for (const auto& c : cases) EXPECT_EQ(signatureURL(c.binary), c.want);
}

TEST_F(SignatureTest, KeysBuiltInAndFromTheFile) {
  // A directory of its own, because keys.pub is rewritten from row to row.
  TempDir tmp;
  const std::string file = tmp / "keys.pub";
  // A comma followed by a line break puts two separators in a row, which must not produce an empty
  // key between them.
  const std::string builtIn = " " + keyA_ + ",\n" + keyB_ + " ";
  const std::string missing = tmp / "none.pub";
  const struct {
    const char* name;
    std::string builtIn;
    std::optional<std::string> fileText;  // nullopt: no file
    bool missingIsEmpty;
    std::vector<std::string> want;
    std::string wantError;
  } cases[] = {
      {"built in only, blanks and commas", builtIn, std::nullopt, true, {keyA_, keyB_}, ""},
      {"the file's comments and blank lines skipped", keyA_,
       "untrusted comment: minisign public key X\r\n" + keyB_ + "\r\n\n  \nuntrusted comment: next\n" + keyA_, false,
       {keyA_, keyB_, keyA_}, ""},
      {"missing file as no key", "", std::nullopt, true, {}, ""},
      {"missing file named on purpose", keyA_, std::nullopt, false, {}, "open " + missing + ": no such file or directory"},
      {"a line that is no key", "", "untrusted comment: x\n" + keyA_ + "\n\ntrusted comment: y\n", false, {},
       file + ":4: public key is not valid base64"},
      {"a bad key in the file", "", "\n" + keyA_.substr(0, 52) + "\n", false, {},
       file + ":2: public key has 39 bytes, not 42"},
      {"a bad built-in key", keyA_ + " " + keyB_.substr(1), std::nullopt, true, {},
       "built-in public key is not valid base64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts each row without the file, so no row can read the keys of the one before.
    std::filesystem::remove(file);
    if (c.fileText) write_file(file, *c.fileText);
    // Rows without a text use a path that is never created.
    auto keys = loadPublicKeys(c.builtIn, c.fileText ? file : missing, c.missingIsEmpty);
    if (c.wantError.empty()) {
      ASSERT_TRUE(keys) << keys.error().text();
      // Compares order and duplicates too: a key present in both places is listed twice.
      EXPECT_EQ(*keys, c.want);
    } else {
      ASSERT_FALSE(keys);
      EXPECT_EQ(keys.error().text(), c.wantError);
    }
  }
  // No path: the built-in keys alone. A directory is not a missing file.
  EXPECT_EQ(loadPublicKeys(keyA_, "", false), std::vector<std::string>{keyA_});
  // Even with missingFileIsEmpty set, a path that exists but cannot be read as a file has to fail.
  auto dirKeys = loadPublicKeys("", tmp.path(), true);
  ASSERT_FALSE(dirKeys);
  EXPECT_EQ(dirKeys.error().text(), "read " + tmp.path() + ": is a directory");
}

TEST_F(SignatureTest, VerifiesInAChildProcess) {
  const std::string good = signature();
  std::string editedComment = good;
  // Swaps 11 characters for 11, so the file stays well formed. The row that uses it asks for 2.1,
  // the version the edited comment names, so only the comment's signature can expose the change.
  editedComment.replace(editedComment.find("version=2.0"), 11, "version=2.1");
  TempDir tmp;
  const std::string changed = tmp / "changed";
  std::string bytes = read_file(payloadPath()).value_or("");
  // Flips one bit and keeps the length. The byte falls in the third piece of 65,536, so a digest
  // that stopped early would miss it.
  bytes[150'000] ^= 1;  // past the first read of the digest loop
  write_file(changed, bytes);
  auto keyA = parsePublicKey(keyA_);
  ASSERT_TRUE(keyA);

  // The rows follow the order of the checks. A row without keys is refused before any child
  // starts, while the others carry the child's own line back, so the full text is compared. The
  // missing file shows up only when the child opens it for hashing, after the signature was parsed
  // and its key found.
  const struct {
    const char* name;
    std::string file, version, text;
    std::vector<std::string> keys;
    std::string wantError;  // empty: good
  } cases[] = {
      {"good", payloadPath(), "2.0", good, {keyA_}, ""},
      {"good with the second of two keys", payloadPath(), "2.0", good, {keyB_, keyA_}, ""},
      {"untrusted key", payloadPath(), "2.0", good, {keyB_},
       "signature was made with key " + keyIdText(keyA->id) + ", which is not trusted"},
      {"changed file", changed, "2.0", good, {keyA_}, "signature does not match the file"},
      {"trusted comment edited", payloadPath(), "2.1", editedComment, {keyA_},
       "signature of the trusted comment does not match"},
      {"another version", payloadPath(), "2.0.1", good, {keyA_},
       "signature is not for version \"2.0.1\": trusted comment \"timestamp:1700000000\\tversion=2.0 "
       "file:ruk-kiosk-linux-arm\""},
      {"malformed", payloadPath(), "2.0", good.substr(0, 60), {keyA_}, "signature file is truncated: 2 of 4 lines"},
      {"file gone", tmp / "gone", "2.0", good, {keyA_},
       "signature check: open " + tmp / "gone" + ": no such file or directory"},
      {"no keys", payloadPath(), "2.0", good, {}, "signature: no public key to check it with"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh one for each row, so that time spent on earlier rows does not count against later
    // ones.
    Cancel cancel(60s);
    auto st = verifySignature(c.file, c.version, c.text, c.keys, cancel);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      // An exact match also proves that the child's line arrives without its line break or any
      // added prefix.
      EXPECT_EQ(st.error().text(), c.wantError);
    }
  }
}

}  // namespace
}  // namespace ruk::updater

// Signature checks run this program again as their child (see verifyCommand).
int main(int argc, char** argv) {
  // Has to come before the test framework starts: otherwise the child would run the tests again,
  // and those would start further children.
  if (argc > 1 && std::string_view(argv[1]) == ruk::updater::verifyCommand) return ruk::updater::verifyMain(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
