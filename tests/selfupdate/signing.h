#pragma once
// Minisign keys and signatures made by the real minisign program, at test time.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/test_support.h"

namespace testing_support {

enum class SigForm { Prehashed, Legacy };

class MinisignKey {
 public:
  // A fresh unencrypted key pair in `dir`.
  explicit MinisignKey(const fs::path& dir) : pub_(dir / "key.pub"), sec_(dir / "key.sec") {
    RunResult r = run({"minisign", "-G", "-W", "-p", pub_.string(), "-s", sec_.string()});
    if (r.exit_code != 0) ADD_FAILURE() << "minisign -G failed: " << r.err;
  }

  // The public-key file's text, and its standard base64 (the form of the launcher's configuration).
  std::string public_key_file() const { return read_file(pub_); }
  std::string public_key_base64() const {
    RunResult r = run({"openssl", "base64", "-A", "-in", pub_.string()});
    if (r.exit_code != 0) ADD_FAILURE() << "openssl base64 failed: " << r.err;
    return r.out;
  }

  // The text of a signature file for `file`.
  std::string sign(const fs::path& file, SigForm form = SigForm::Prehashed,
                   const std::string& trusted_comment = "timestamp:0\tfile:installer") const {
    fs::path sig = file.string() + ".minisig";
    std::vector<std::string> argv = {"minisign",    "-S",           form == SigForm::Legacy ? "-l" : "-H",
                                     "-s",          sec_.string(),  "-m",
                                     file.string(), "-x",           sig.string(),
                                     "-t",          trusted_comment};
    RunResult r = run(argv);
    if (r.exit_code != 0) ADD_FAILURE() << "minisign -S failed: " << r.err;
    std::string text = read_file(sig);
    fs::remove(sig);
    return text;
  }

 private:
  fs::path pub_, sec_;
};

// Standard base64 of a text, by openssl.
inline std::string base64_of(const fs::path& scratch, const std::string& text) {
  write_file(scratch, text);
  RunResult r = run({"openssl", "base64", "-A", "-in", scratch.string()});
  if (r.exit_code != 0) ADD_FAILURE() << "openssl base64 failed: " << r.err;
  return r.out;
}

}  // namespace testing_support
