/*
 * Checks the minisign verifier against keys and signatures that the real minisign program makes at
 * test time, in both the prehashed and the legacy signature form. A parameterized fixture writes a
 * file of 100014 bytes, signs it with a fresh key and decodes the public key from its base64, as
 * the launcher's configuration holds it. Each fixture test then decodes a signature, calls verify
 * and compares the exact error text. The tests outside the fixture parse key and signature files
 * directly: line ends, comment lengths, malformed lines, and base64 digits above 0x7F, the last
 * checked beside the minisign tool and the base64 decoder.
 */
#include "core/selfupdate/minisign.h"

#include <gtest/gtest.h>

#include "tests/selfupdate/signing.h"
#include "tests/support/test_support.h"

namespace {

using namespace testing_support;

// Views the string's bytes without copying, in the form verify takes, so the span is valid only
// while the string lives and is unchanged.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> split_lines(const std::string& text) {
  return lines(text);
}

// The key id at the end of a key file's comment line, in 16 digits. minisign leaves out leading
// zero digits.
std::string key_id_of(const std::string& key_file) {
  // The first line is the untrusted comment, and the id is whatever follows its last space.
  std::string line = split_lines(key_file)[0];
  std::string id = line.substr(line.rfind(' ') + 1);
  // Pads on the left to 16 digits, so an id of 14 digits gets two zeros in front; the min keeps
  // the count from wrapping if the text after the space is longer than 16.
  return std::string(16 - std::min<std::size_t>(16, id.size()), '0') + id;
}

// Every line, the last included, ends in a newline, as in the files minisign writes; an empty
// vector gives an empty string.
std::string join_lines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

// Every TEST_P below runs once per SigForm; dir is declared first because key and file are built
// from its path.
class Minisign : public ::testing::TestWithParam<SigForm> {
 protected:
  TempDir dir;
  MinisignKey key{dir / "k"};
  // 100000 'x' bytes plus a 14-byte tail, so byte 5000, changed below, lies well inside the file.
  std::string content = std::string(100000, 'x') + "installer body";
  fs::path file = dir / "installer.bin";

  void SetUp() override {
    fs::create_directories(dir / "k");
    write_file(file, content);
  }
  // On a decode failure the expectation fails without stopping the test, and a default PublicKey
  // is returned so that the later verify fails too.
  core::minisign::PublicKey public_key() {
    auto k = core::minisign::decode_public_key(key.public_key_base64());
    EXPECT_TRUE(k) << k.error().text();
    return k.value_or(core::minisign::PublicKey{});
  }
};

TEST_P(Minisign, AcceptsTheSignatureAsTextOrAsBase64) {
  // sign makes a prehashed signature for Prehashed and a legacy one for Legacy, with the default
  // trusted comment checked below.
  std::string sig_text = key.sign(file, GetParam());
  auto pk = public_key();
  // The same signature is given as the file text and as the base64 of that text; decode_signature
  // must accept both and give the same result.
  for (const std::string& given : {sig_text, base64_of(dir / "sig.b64", sig_text)}) {
    auto sig = core::minisign::decode_signature(given);
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_EQ(sig->prehashed, GetParam() == SigForm::Prehashed);
    EXPECT_EQ(sig->trusted_comment, "timestamp:0\tfile:installer");
    auto ok = core::minisign::verify(pk, *sig, bytes(content));
    EXPECT_TRUE(ok) << ok.error().text();
  }
}

TEST_P(Minisign, RefusesAChangedOrTruncatedFile) {
  auto sig = core::minisign::decode_signature(key.sign(file, GetParam()));
  ASSERT_TRUE(sig);
  auto pk = public_key();
  std::string changed = content;
  // Flips the lowest bit, so the 'x' (0x78) at 5000 becomes 'y' (0x79): a one-bit change.
  changed[5000] ^= 1;
  // One bit changed, the last byte dropped, and an empty file: all three must fail with the same
  // text.
  for (const std::string& other : {changed, content.substr(0, content.size() - 1), std::string()}) {
    auto r = core::minisign::verify(pk, *sig, bytes(other));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "the signature does not match the file");
  }
}

TEST_P(Minisign, RefusesASignatureByAnotherKey) {
  fs::create_directories(dir / "other");
  MinisignKey other(dir / "other");
  // The second key pair signs the very same file, so only the key differs.
  auto sig = core::minisign::decode_signature(other.sign(file, GetParam()));
  ASSERT_TRUE(sig);
  auto pk = public_key();
  auto r = core::minisign::verify(pk, *sig, bytes(content));
  ASSERT_FALSE(r);
  // The key id as minisign itself names it in the key file's comment.
  EXPECT_EQ(r.error().text(), "the signature was made with another key (key id " +
                                  key_id_of(other.public_key_file()) + ", expected " +
                                  key_id_of(key.public_key_file()) + ")");

  // The same signature claiming our key id still fails: the id is no proof.
  sig->key_id = pk.key_id;
  // With the key id check passed by the overwritten id, the signature itself must still fail
  // against our key.
  r = core::minisign::verify(pk, *sig, bytes(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the signature does not match the file");
}

TEST_P(Minisign, RefusesAChangedTrustedComment) {
  // A minisign signature file has four lines: untrusted comment, signature, trusted comment,
  // global signature; only the trusted comment is replaced here.
  std::vector<std::string> ls = split_lines(key.sign(file, GetParam()));
  ASSERT_EQ(ls.size(), 4u);
  ls[2] = "trusted comment: timestamp:0\tfile:something-else";
  auto sig = core::minisign::decode_signature(join_lines(ls));
  // The changed file still decodes; the change is caught only in verify, with its own error text.
  ASSERT_TRUE(sig) << sig.error().text();
  auto r = core::minisign::verify(public_key(), *sig, bytes(content));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "the trusted comment's signature does not verify");
}

TEST_P(Minisign, VerifiesAnEmptyFile) {
  // Overwrites the fixture's file with nothing before signing, and verify gets an empty span.
  write_file(file, "");
  auto sig = core::minisign::decode_signature(key.sign(file, GetParam()));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(core::minisign::verify(public_key(), *sig, {}));
}

// The name lambda gives each instance a readable suffix, such as Prehashed or Legacy.
INSTANTIATE_TEST_SUITE_P(Forms, Minisign, ::testing::Values(SigForm::Prehashed, SigForm::Legacy),
                         [](const auto& info) {
                           return info.param == SigForm::Prehashed ? "Prehashed" : "Legacy";
                         });

TEST(MinisignFiles, ReadsKeyFilesWithCrlfLineEnds) {
  TempDir dir;
  MinisignKey key(dir.path());
  std::vector<std::string> ls = split_lines(key.public_key_file());
  auto lf = core::minisign::parse_public_key(key.public_key_file());
  // The same two lines joined with CRLF must give the same key bytes as the LF file.
  auto crlf = core::minisign::parse_public_key(ls[0] + "\r\n" + ls[1] + "\r\n");
  ASSERT_TRUE(lf && crlf);
  EXPECT_EQ(lf->key, crlf->key);
  // key_id_text must print the 16-digit form, zeros included, that key_id_of builds from
  // minisign's comment.
  EXPECT_EQ(core::minisign::key_id_text(lf->key_id), key_id_of(key.public_key_file()));
}

TEST(MinisignFiles, TheCommentLineMayHaveAnyLength) {
  TempDir dir;
  MinisignKey key(dir.path());
  // Used below: k[0] is the comment line and k[1] the key line.
  const std::vector<std::string> k = split_lines(key.public_key_file());
  // minisign's own comment is shorter than a 56-character line (55 characters, fewer when the key
  // id begins with zero digits, which it leaves out); the comment is untrusted and never read.
  EXPECT_LE(k[0].size(), 55u);
  auto own = core::minisign::parse_public_key(key.public_key_file());
  ASSERT_TRUE(own) << own.error().text();
  // An empty comment, minisign's own comment with an extra leading zero, which is exactly 56
  // characters (39 of prefix, the 0 and 16 digits), and a 300-character comment; each goes through
  // base64 and decode_public_key and must give our key and key id.
  for (const std::string& comment : {std::string("untrusted comment: "),
                                     "untrusted comment: minisign public key 0" + key_id_of(k[0] + "\n"),
                                     "untrusted comment: " + std::string(300, 'c')}) {
    const std::string file = comment + "\n" + k[1] + "\n";
    auto r = core::minisign::decode_public_key(base64_of(dir / "key.b64", file));
    ASSERT_TRUE(r) << comment << ": " << r.error().text();
    EXPECT_EQ(r->key, own->key);
    EXPECT_EQ(r->key_id, own->key_id);
  }
}

TEST(MinisignFiles, RefusesMalformedTexts) {
  TempDir dir;
  MinisignKey key(dir.path());
  write_file(dir / "f", "data");
  std::vector<std::string> k = split_lines(key.public_key_file());
  std::vector<std::string> s = split_lines(key.sign(dir / "f"));
  std::string sig_line_other_alg = s[1];
  sig_line_other_alg[1] = 'V';  // "RV..." decodes to an algorithm tag that is neither "Ed" nor "ED"

  struct Case {
    std::string text;
    std::string error;
  };
  // Key cases: nothing, the key line alone, a first line without the untrusted-comment prefix, a
  // key line cut to 40 digits (30 bytes instead of 2 tag, 8 id and 32 key bytes), a trailing empty
  // line, and a changed algorithm tag.
  const Case keys[] = {
      {"", "invalid minisign public key: expected a comment line and a key line"},
      {k[1] + "\n", "invalid minisign public key: expected a comment line and a key line"},
      {"comment\n" + k[1] + "\n", "invalid minisign public key: the first line is not an untrusted comment"},
      {k[0] + "\n" + k[1].substr(0, 40) + "\n",
       "invalid minisign public key: the key line is not the base64 of 42 bytes"},
      {k[0] + "\n" + k[1] + "\n\n", "invalid minisign public key: expected a comment line and a key line"},
      {k[0] + "\n" + "RV" + k[1].substr(2) + "\n", "invalid minisign public key: unsupported key algorithm"},
  };
  for (const Case& c : keys) {
    auto r = core::minisign::parse_public_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
  // decode_public_key takes the base64 of a whole key file, and the space and '!' are not base64
  // digits.
  auto not_b64 = core::minisign::decode_public_key("not base64!");
  ASSERT_FALSE(not_b64);
  EXPECT_EQ(not_b64.error().text(), "invalid minisign public key: not standard base64");

  // Signature cases: three lines, a third line without the trusted-comment prefix, a signature
  // line missing its first 4 digits (71 bytes instead of 74), a global signature cut to 40 digits,
  // a changed algorithm tag, and two one-line texts.
  const Case sigs[] = {
      {s[0] + "\n" + s[1] + "\n" + s[2] + "\n", "invalid minisign signature: expected four lines"},
      {s[0] + "\n" + s[1] + "\ncomment: x\n" + s[3] + "\n",
       "invalid minisign signature: the third line is not a trusted comment"},
      {s[0] + "\n" + s[1].substr(4) + "\n" + s[2] + "\n" + s[3] + "\n",
       "invalid minisign signature: the signature line is not the base64 of 74 bytes"},
      {s[0] + "\n" + s[1] + "\n" + s[2] + "\n" + s[3].substr(0, 40) + "\n",
       "invalid minisign signature: the global signature line is not the base64 of 64 bytes"},
      {s[0] + "\n" + sig_line_other_alg + "\n" + s[2] + "\n" + s[3] + "\n",
       "invalid minisign signature: unsupported signature algorithm"},
      {"RWQ=", "invalid minisign signature: expected four lines"},
      {"%%%", "invalid minisign signature: neither a signature file nor its base64"},
  };
  for (const Case& c : sigs) {
    auto r = core::minisign::decode_signature(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(MinisignFiles, RefusesABase64DigitAbove0x7FAsTheMinisignToolDoes) {
  TempDir dir;
  MinisignKey key(dir.path());
  write_file(dir / "f", "data");
  const std::vector<std::string> k = split_lines(key.public_key_file());
  const std::vector<std::string> s = split_lines(key.sign(dir / "f"));
  // The unchanged files pass both.
  write_file(dir / "key.txt", join_lines(k));
  write_file(dir / "sig.txt", join_lines(s));
  // Runs minisign -V on whatever key.txt and sig.txt hold at the time, so each case writes both
  // files before asking.
  auto minisign_accepts = [&] {
    return run({"minisign", "-V", "-p", (dir / "key.txt").string(), "-x", (dir / "sig.txt").string(), "-m",
                (dir / "f").string()})
               .exit_code == 0;
  };
  // The unchanged files must pass both minisign and the parsers first, so that each later refusal
  // comes from the byte put in.
  ASSERT_TRUE(minisign_accepts());
  ASSERT_TRUE(core::minisign::parse_public_key(join_lines(k)));
  ASSERT_TRUE(core::minisign::parse_signature(join_lines(s)));

  // Each high byte goes at offset 0, inside the algorithm tag's digits, and at offset 17, inside
  // the line, in turn.
  for (const char high : {'\x80', '\xC3', '\xFF'}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{17}}) {
      SCOPED_TRACE(testing::Message() << "byte " << int(static_cast<unsigned char>(high)) << " at " << at);
      auto with_high = [&](std::string line) {
        line[at] = high;
        return line;
      };
      // The key line.
      write_file(dir / "key.txt", k[0] + "\n" + with_high(k[1]) + "\n");
      // Rewrites the signature file unchanged, since the previous round left a changed one on
      // disk.
      write_file(dir / "sig.txt", join_lines(s));
      EXPECT_FALSE(minisign_accepts());
      auto key_r = core::minisign::parse_public_key(read_file(dir / "key.txt"));
      ASSERT_FALSE(key_r);
      EXPECT_EQ(key_r.error().text(),
                "invalid minisign public key: the key line is not the base64 of 42 bytes");
      // The signature line and the global signature line.
      write_file(dir / "key.txt", join_lines(k));
      for (std::size_t line : {std::size_t{1}, std::size_t{3}}) {
        std::vector<std::string> changed = s;
        changed[line] = with_high(changed[line]);
        write_file(dir / "sig.txt", join_lines(changed));
        EXPECT_FALSE(minisign_accepts()) << line;
        auto sig_r = core::minisign::parse_signature(join_lines(changed));
        ASSERT_FALSE(sig_r) << line;
        EXPECT_EQ(
            sig_r.error().text(),
            line == 1
                ? "invalid minisign signature: the signature line is not the base64 of 74 bytes"
                : "invalid minisign signature: the global signature line is not the base64 of 64 bytes");
      }
      // The configuration's base64 of the key file, beside coreutils' decoder.
      const std::string outer = with_high(key.public_key_base64());
      RunOptions in;
      in.stdin_data = outer;
      EXPECT_NE(run({"base64", "-d"}, in).exit_code, 0);
      auto outer_r = core::minisign::decode_public_key(outer);
      ASSERT_FALSE(outer_r);
      EXPECT_EQ(outer_r.error().text(), "invalid minisign public key: not standard base64");
    }
  }
}

}  // namespace
