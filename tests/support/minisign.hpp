#pragma once
// Key pairs and signatures made at test time by the minisign tool, for the signed
// update checks.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/platform/process.hpp"
#include "tests/support/test_files.hpp"

namespace ruk::testing {

// Runs minisign with args; a failure fails the test.
inline void minisign(const std::vector<std::string>& args) {
  auto path = platform::look_path("minisign");
  if (!path) {
    ADD_FAILURE() << "minisign is not installed: " << path.error().text();
    return;
  }
  std::vector<std::string> argv = {"minisign"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = platform::run(*path, argv, std::chrono::seconds(30));
  if (!r.status) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    ADD_FAILURE() << line << ": " << r.status.error().text();
  }
}

// A key pair without a password, NAME.pub and NAME.key in dir; returns the public key line.
inline std::string makeKeyPair(const std::string& dir, const std::string& name) {
  const std::string pub = dir + "/" + name + ".pub";
  minisign({"-G", "-W", "-f", "-p", pub, "-s", dir + "/" + name + ".key"});
  std::string text = read_file(pub).value_or("");
  std::size_t start = text.find('\n');
  if (start == std::string::npos) {
    ADD_FAILURE() << pub << " has no key line: " << text;
    return "";
  }
  std::size_t end = text.find('\n', start + 1);
  return text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1);
}

// Signs file with the secret key NAME.key in dir into sigFile (default FILE.minisig).
inline void signFile(const std::string& dir, const std::string& name, const std::string& file,
                     const std::string& trustedComment, const std::string& sigFile = "",
                     const std::vector<std::string>& extra = {}) {
  std::vector<std::string> args = {"-S", "-s", dir + "/" + name + ".key", "-m", file, "-t", trustedComment};
  if (!sigFile.empty()) args.insert(args.end(), {"-x", sigFile});
  args.insert(args.end(), extra.begin(), extra.end());
  minisign(args);
}

}  // namespace ruk::testing
