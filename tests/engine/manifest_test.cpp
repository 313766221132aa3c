/*
 * Tests engine::verify_and_parse_manifest, which takes raw manifest bytes plus base64 signature
 * and key texts and returns a Manifest or a ManifestError with a kind such as Key, BadSignature,
 * Json, Format or Path. Signed wraps a test_signing key pair so that a test can sign text as given
 * and check it in one call. The tests follow the order the checks run in: reading the key and
 * signature texts, Ed25519 verification (including non-canonical and small-order forgeries), JSON
 * reading of the signed bytes, the format number, then path and chunk-sum checks. They also pin
 * the error texts and check that write_manifest reproduces kManifest byte for byte.
 */
#include "engine/manifest.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/manifest_json.h"
#include "tests/engine/test_signing.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
using engine::ManifestError;
using test_signing::bytes_of;
using Kind = ManifestError::Kind;
using namespace std::string_literals;

// Compact text with keys in writer order, which the last test relies on. bin/game's chunks sum to
// 2 + 3 = 5, its size. data/empty has size 0 and no chunks.
const std::string kManifest =
    R"({"format":1,"version":"1.4.2","built":"2026-03-01T10:00:00Z","exe":"bin/game",)"
    R"("files":[{"path":"bin/game","size":5,"hash":"h1","chunks":[{"hash":"c1","size":2,"packed":3},)"
    R"({"hash":"c2","size":3,"packed":4}]},{"path":"data/empty","size":0,"hash":"h2","chunks":[]}]})";

// Each Signed carries its own key pair, and the tests with another key pair show that one key's
// signature fails under the other.
struct Signed {
  test_signing::KeyPair keys;
  std::expected<engine::Manifest, ManifestError> check(std::string_view manifest,
                                                       std::string_view sig) const {
    // The manifest is passed as bytes and is never trimmed. Only the signature and key texts get
    // white space removed.
    return engine::verify_and_parse_manifest(bytes_of(manifest), sig, keys.public_text());
  }
  // Signs `manifest` as it is and checks it.
  std::expected<engine::Manifest, ManifestError> check(std::string_view manifest) const {
    return check(manifest, keys.sign(manifest));
  }
};

TEST(Manifest, ValidManifestReadsEveryField) {
  Signed s;
  auto m = s.check(kManifest);
  ASSERT_TRUE(m) << m.error().display();
  EXPECT_EQ(m->format, 1u);
  EXPECT_EQ(m->version, "1.4.2");
  EXPECT_EQ(m->built, "2026-03-01T10:00:00Z");
  EXPECT_EQ(m->exe, "bin/game");
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].path, "bin/game");
  EXPECT_EQ(m->files[0].size, 5u);
  EXPECT_EQ(m->files[0].hash, "h1");
  ASSERT_EQ(m->files[0].chunks.size(), 2u);
  EXPECT_EQ(m->files[0].chunks[1].hash, "c2");
  EXPECT_EQ(m->files[0].chunks[1].size, 3u);
  EXPECT_EQ(m->files[0].chunks[1].packed, 4u);
  EXPECT_TRUE(m->files[1].chunks.empty());
}

TEST(Manifest, SignatureWithWhiteSpaceAroundVerifies) {
  Signed s;
  const std::string sig = s.keys.sign(kManifest);
  // Trimming covers Unicode white space as well as ASCII: no-break space, ideographic space, line
  // separator and next line.
  for (const std::string& text : {sig + "\n", sig + "\r\n", "   " + sig, "\t" + sig + " \n",
                                  "\u00A0" + sig + "\u3000", "\u2028" + sig + "\u0085"}) {
    auto m = s.check(kManifest, text);
    EXPECT_TRUE(m) << json::quote(text) << ": " << m.error().display();
  }
}

TEST(Manifest, MalformedSignatureTextsAreBadSignature) {
  Signed s;
  const std::string sig = s.keys.sign(kManifest);
  ASSERT_EQ(sig.size(), 88u);
  ASSERT_EQ(sig.substr(86), "==");
  const auto raw = s.keys.sign_raw(kManifest);
  // These decode to one byte fewer and one byte more than a signature holds, so the length alone
  // must make them fail.
  const std::vector<std::uint8_t> short63(raw.begin(), raw.end() - 1);
  std::vector<std::uint8_t> long65(raw.begin(), raw.end());
  long65.push_back(0);
  std::string bad_bits = sig;
  // The last data character carries 4 spare bits; set one of them.
  {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // With "==" padding the last data character has four spare bits, which are zero in canonical
    // output, so its alphabet index is a multiple of 16. Adding 1 sets only the lowest spare bit
    // and cannot run past '/'. The decoded bytes stay the same, so only a strict decoder refuses
    // this text.
    bad_bits[85] = alphabet[alphabet.find(bad_bits[85]) + 1];
  }
  const std::vector<std::string> texts = {
      sig.substr(0, 40) + "\n" + sig.substr(40),  // line break inside
      sig.substr(0, 40) + " " + sig.substr(40),   // blank inside
      sig.substr(0, 86),                          // missing "=="
      sig.substr(0, 87),                          // one "=" short
      test_signing::base64(short63),
      test_signing::base64(long65),
      "\xEF\xBB\xBF" + sig,  // byte-order mark: not white space
      "",
      sig.substr(0, 84) + "=" + sig.substr(85),  // "=" inside
  };
  for (const std::string& text : texts) {
    auto m = s.check(kManifest, text);
    ASSERT_FALSE(m) << json::quote(text);
    // Every malformed text is reported as BadSignature; no separate kind exists for a bad
    // encoding.
    EXPECT_EQ(m.error().kind, Kind::BadSignature) << json::quote(text) << ": " << m.error().debug();
  }
  auto spare = s.check(kManifest, bad_bits);
  ASSERT_FALSE(spare);
  EXPECT_EQ(spare.error().kind, Kind::BadSignature);
}

TEST(Manifest, AnyChangeAfterSigningIsBadSignatureNotJson) {
  Signed s;
  const std::string sig = s.keys.sign(kManifest);
  std::string one_byte = kManifest;
  // Changes the first character of "1.4.2" to '2'. The text still parses as JSON, so only the
  // signature can catch the change.
  one_byte[kManifest.find("1.4.2")] = '2';
  std::string crlf = "{\r\n" + kManifest.substr(1);
  // The BOM and truncated variants would also fail JSON reading. Getting BadSignature for all of
  // them shows verification runs on the exact bytes before any parsing.
  const std::vector<std::string> changed = {one_byte,
                                            kManifest + " ",
                                            kManifest + "\n",
                                            crlf,
                                            "\xEF\xBB\xBF" + kManifest,
                                            kManifest.substr(0, kManifest.size() - 1)};
  for (const std::string& m : changed) {
    auto r = s.check(m, sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::BadSignature) << r.error().debug();
  }
  // A key other than the signer's.
  test_signing::KeyPair other;
  auto r = engine::verify_and_parse_manifest(bytes_of(kManifest), sig, other.public_text());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BadSignature);
  // For this kind, display() and to_error() give the same fixed text and debug() gives only the
  // kind name.
  EXPECT_EQ(r.error().display(), "подпись манифеста не сошлась");
  EXPECT_EQ(r.error().to_error().text(), "подпись манифеста не сошлась");
  EXPECT_EQ(r.error().debug(), "BadSignature");
}

TEST(Manifest, NonCanonicalSIsRefused) {
  Signed s;
  auto raw = s.keys.sign_raw(kManifest);
  // S + L, little-endian; L = 2^252 + 27742317777372353535851937790883648493.
  static const std::uint8_t L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                     0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                     0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  // Adds L to S byte by byte, carrying into the next byte. S + L is the same scalar modulo L but
  // is encoded at or above L, which a verifier that only reduces S would accept.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned t = raw[32 + i] + L[i] + carry;
    raw[32 + i] = static_cast<std::uint8_t>(t);
    carry = t >> 8;
  }
  // No carry out of the top byte means S + L still fits in 32 bytes, so the signature keeps its
  // 64-byte length.
  ASSERT_EQ(carry, 0u);
  auto r = s.check(kManifest, test_signing::base64(raw));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::BadSignature);
}

TEST(Manifest, SignatureMadeByOpensslVerifies) {
  ts::TempDir dir;
  const auto key = dir / "key.pem";
  const auto msg = dir / "manifest.json";
  const auto sig = dir / "manifest.json.sig.bin";
  const auto pub = dir / "pub.der";
  ts::write_file(msg, kManifest);
  // OpenSSL makes a key and signs the raw file bytes with -rawin, which is plain Ed25519 with no
  // prehash. This checks the engine against a second implementation.
  ASSERT_EQ(ts::run({"openssl", "genpkey", "-algorithm", "ed25519", "-out", key.string()}).exit_code, 0);
  ASSERT_EQ(ts::run({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", key.string(), "-in", msg.string(),
                     "-out", sig.string()})
                .exit_code,
            0);
  ASSERT_EQ(
      ts::run({"openssl", "pkey", "-in", key.string(), "-pubout", "-outform", "DER", "-out", pub.string()})
          .exit_code,
      0);
  const std::string der = ts::read_file(pub);
  ASSERT_EQ(der.size(), 44u);  // 12-byte SubjectPublicKeyInfo prefix, then the raw key
  const std::string raw_sig = ts::read_file(sig);
  // Dropping the 12-byte prefix leaves the 32-byte key, which is re-encoded as key text.
  const auto key_text = test_signing::base64(bytes_of(std::string_view(der).substr(12)));
  // The binary signature is base64-encoded with a trailing newline, which trimming must accept.
  auto r = engine::verify_and_parse_manifest(bytes_of(kManifest),
                                             test_signing::base64(bytes_of(raw_sig)) + "\n", key_text);
  EXPECT_TRUE(r) << r.error().display();
}

TEST(Manifest, BadBuiltInKeyIsKeyError) {
  struct Case {
    std::string key;
    std::string display;
  };
  // y = 2 has no x on the curve; y = 3 has one, so that key is read and the signature then fails.
  const std::vector<Case> cases = {
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
       "ключ не читается: signature error: Cannot decompress Edwards point"},
      {"AAAA", "ключ не читается: нужно 32 байта"},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "ключ не читается: нужно 32 байта"},
      {"AgAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "ключ не читается: Invalid padding"},
      {"AgAAAAAAAAAAAAAAAAAAAA AAAAAAAAAAAAAAAAAAAAA=", "ключ не читается: Invalid symbol 32, offset 22."},
      {"AgAAAAAAAAAAAAAAAAAAAA\xC3"
       "AAAAAAAAAAAAAAAAAAAAA=",
       "ключ не читается: Invalid symbol 195, offset 22."},
  };
  for (const Case& c : cases) {
    // The signature text is junk on purpose. The key error is reported anyway, so the key is read
    // before the signature is decoded.
    auto r = engine::verify_and_parse_manifest(bytes_of(kManifest), "not even base64", c.key);
    ASSERT_FALSE(r) << c.key;
    EXPECT_EQ(r.error().kind, Kind::Key) << c.key;
    EXPECT_EQ(r.error().display(), c.display);
  }
  // White space around the key is trimmed like the signature's.
  Signed s;
  auto ok = engine::verify_and_parse_manifest(bytes_of(kManifest), s.keys.sign(kManifest),
                                              " " + s.keys.public_text() + "\n");
  EXPECT_TRUE(ok);
  // This key decodes but is not the signer's, so the result is BadSignature rather than Key.
  auto on_curve = engine::verify_and_parse_manifest(bytes_of(kManifest), s.keys.sign(kManifest),
                                                    "AwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  ASSERT_FALSE(on_curve);
  EXPECT_EQ(on_curve.error().kind, Kind::BadSignature);
}

TEST(Manifest, ReadingRulesAfterTheSignatureHolds) {
  struct Case {
    std::string manifest;
    std::string error;  // empty: reads
  };
  // One file of size 1 with a single 1-byte chunk, so it also passes the chunk-sum check.
  const std::string files =
      R"([{"path":"a","size":1,"hash":"h","chunks":[{"hash":"c","size":1,"packed":1}]}])";
  // The signed bytes are read strictly. Unknown keys are skipped, and Manifest, FileEntry and
  // Chunk each accept either object or positional array form. Duplicate keys, wrong array lengths,
  // wrong types, negatives and values out of range fail. 4294967296 is 2^32, one past the largest
  // u32. A leading BOM was signed, so it reaches the reader and fails there.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF" + kManifest, "манифест не читается: expected value at line 1 column 1"},
      {kManifest + " \t\r\n", ""},
      {kManifest + " x", "манифест не читается: trailing characters at line 1 column "},
      // A NUL byte is no end of the text: what follows it was signed and must read too.
      {kManifest + std::string("\0 junk {", 8),
       "манифест не читается: trailing characters at line 1 column "},
      {"", "манифест не читается: EOF while parsing a value at line 1 column 0"},
      // Unknown keys at every level, with values of every kind.
      {R"({"x":{"deep":[1,{"a":null}]},"format":1,"version":"v","built":"b","exe":"a","y":null,"files":)"
       R"([{"path":"a","z":[],"size":1,"hash":"h","chunks":[{"hash":"c","q":true,"size":1,"packed":1,"q":2}]}]})",
       ""},
      // Array form at the top, objects inside; and an array-form file with an array-form chunk.
      {R"([1,"v","b","a",)" + files + "]", ""},
      {R"({"format":1,"version":"v","built":"b","exe":"a","files":[["a",1,"h",[["c",1,1]]]]})", ""},
      {R"([1,"v","b","a"])",
       "манифест не читается: invalid length 4, expected struct Manifest with 5 elements at line 1 column "},
      {R"([1,"v","b","a",[],2])", "манифест не читается: trailing characters at line 1 column "},
      {R"({"format":1,"version":"v","built":"b","exe":"a","files":[["a",1,"h"]]})",
       "манифест не читается: invalid length 3, expected struct FileEntry with 4 elements at line 1 column "},
      {R"({"format":1,"version":"v","built":"b","exe":"a","files":[{"path":"a","size":0,"hash":"h","chunks":[["c",1]]}]})",
       "манифест не читается: invalid length 2, expected struct Chunk with 3 elements at line 1 column "},
      {R"({"format":1,"Version":"v","built":"b","exe":"a","files":[]})",
       "манифест не читается: missing field `version` at line 1 column "},
      {R"({"format":1,"version":"v","version":"w","built":"b","exe":"a","files":[]})",
       "манифест не читается: duplicate field `version` at line 1 column "},
      {R"({"format":1.0,"version":"v","built":"b","exe":"a","files":[]})",
       "манифест не читается: invalid type: floating point `1.0`, expected u32 at line 1 column "},
      {R"({"format":"1","version":"v","built":"b","exe":"a","files":[]})",
       "манифест не читается: invalid type: string \"1\", expected u32 at line 1 column "},
      {R"({"format":1,"version":null,"built":"b","exe":"a","files":[]})",
       "манифест не читается: invalid type: null, expected a string at line 1 column "},
      {R"("manifest")",
       "манифест не читается: invalid type: string \"manifest\", expected struct Manifest at line 1 column "},
      {R"({"format":1,"version":"v","built":"b","exe":"a","files":[{"path":"a","size":-1,"hash":"h","chunks":[]}]})",
       "манифест не читается: invalid value: integer `-1`, expected u64 at line 1 column "},
      {R"({"format":1,"version":"v","built":"b","exe":"a","files":[]})", ""},  // no files at all
      {R"({"format":2,"version":"v","built":"b","exe":"a","files":[]})",
       "формат манифеста 2, лаунчер знает 1 — обновите лаунчер"},
      {R"({"format":2,"version":"v","built":"b","files":[]})",
       "манифест не читается: missing field `exe` at line 1 column "},
      {R"({"format":4294967296,"version":"v","built":"b","exe":"a","files":[]})",
       "манифест не читается: invalid value: integer `4294967296`, expected u32 at line 1 column "},
  };
  Signed s;
  // The format number is checked only after every field has been read. That is why format 2
  // without exe reports the missing field rather than the format.
  for (const Case& c : cases) {
    auto r = s.check(c.manifest);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.manifest << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << c.manifest;
    // Positions are the reader's; the message up to them is fixed.
    EXPECT_EQ(r.error().display().substr(0, c.error.size()), c.error) << c.manifest;
  }
}

TEST(Manifest, JsonAndFormatErrorsHaveTheirVariantAndChain) {
  Signed s;
  auto r = s.check(kManifest + "!");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Json);
  // cause holds the reader's own message. to_error() adds the fixed prefix and then chains the
  // cause, so the message appears twice.
  const std::string message = r.error().cause.message;
  EXPECT_EQ(r.error().to_error().text(), "манифест не читается: " + message + ": " + message);
  EXPECT_EQ(r.error().debug(), "Json(" + message + ")");

  auto f = s.check(R"({"format":2,"version":"v","built":"b","exe":"a","files":[]})");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind, Kind::Format);
  // The Format kind keeps the number it read, and both debug() and the message show it.
  EXPECT_EQ(f.error().format, 2u);
  EXPECT_EQ(f.error().debug(), "Format(2)");
  EXPECT_EQ(f.error().to_error().text(), "формат манифеста 2, лаунчер знает 1 \u2014 обновите лаунчер");

  // An I/O error wrapped by io() gets its own prefix and the same doubled cause text.
  auto io = ManifestError::io(base::Error("cancelled"));
  EXPECT_EQ(io.to_error().text(), "ввод-вывод: cancelled: cancelled");
}

TEST(Manifest, PathAndChunkSumChecksInManifestOrder) {
  struct Case {
    std::string files;
    std::string exe;
    std::string display;  // empty: accepted
  };
  // The path goes through json::quote, while size and chunks are inserted as raw JSON text, so
  // each case can choose their exact form.
  auto file = [](std::string path, std::string size, std::string chunks) {
    return R"({"path":)" + json::quote(path) + R"(,"size":)" + size + R"(,"hash":"h","chunks":[)" + chunks +
           "]}";
  };
  const std::string c5 = R"({"hash":"c","size":5,"packed":1})";
  // The u64 maximum, 18446744073709551615. Adding a 5-byte chunk gives 18446744073709551620;
  // wrapped to 64 bits that would be 4, which equals the file size of 4 and would pass.
  const std::string max = R"({"hash":"c","size":18446744073709551615,"packed":1})";
  // Files are checked in manifest order, and a bad file is reported before a bad exe. The first
  // failure ends the check, so "one" reports its sum before "/two" is looked at. Exe need not name
  // a listed file, and an empty files list is fine when exe is valid.
  const std::vector<Case> cases = {
      {file("a.bin", "12", ""), "a.bin", "негодный путь в манифесте: a.bin: куски 0 байт при файле 12"},
      {file("a.bin", "0", ""), "a.bin", ""},
      {file("a.bin", "10", c5 + "," + c5), "a.bin", ""},
      {file("a.bin", "9", c5 + "," + c5), "a.bin",
       "негодный путь в манифесте: a.bin: куски 10 байт при файле 9"},
      // A sum past 64 bits is reported as it is, never wrapped round to the size.
      {file("big", "4", max + "," + c5), "big",
       "негодный путь в манифесте: big: куски 18446744073709551620 байт при файле 4"},
      {file("../x", "0", ""), "../y", "негодный путь в манифесте: ../x"},
      {file("ok", "0", ""), "C:/game.exe", "негодный путь в манифесте: C:/game.exe"},
      {file("one", "3", "") + "," + file("/two", "0", ""), "a",
       "негодный путь в манифесте: one: куски 0 байт при файле 3"},
      {file("one", "0", "") + "," + file("a\\b", "0", "") + "," + file("", "0", ""), "a",
       "негодный путь в манифесте: a\\b"},
      {"", "", "негодный путь в манифесте: "},
      {"", "bin/game", ""},
      // "\u0000" decodes to a real NUL byte, which the path rule refuses wherever it stands.
      {file("..\0x/victim.txt"s, "0", ""), "a", "негодный путь в манифесте: ..\0x/victim.txt"s},
      {file("ok", "0", ""), "bin/..\0x/game"s, "негодный путь в манифесте: bin/..\0x/game"s},
  };
  Signed s;
  for (const Case& c : cases) {
    const std::string m = R"({"format":1,"version":"v","built":"b","exe":)" + json::quote(c.exe) +
                          R"(,"files":[)" + c.files + "]}";
    auto r = s.check(m);
    if (c.display.empty()) {
      EXPECT_TRUE(r) << m << ": " << r.error().display();
      continue;
    }
    ASSERT_FALSE(r) << m;
    // Chunk-sum mismatches also come out as Path errors; their message gives the path followed by
    // both totals.
    EXPECT_EQ(r.error().kind, Kind::Path);
    EXPECT_EQ(r.error().display(), c.display);
  }
}

// Signatures that the plain equation [S]B = R + [k]A accepts, made without the private key or with
// a point of small order: libsodium's refusal of small-order A and R is what stops them.
TEST(Manifest, SmallOrderKeyOrRIsRefused) {
  ASSERT_GE(sodium_init(), 0);
  const std::array<std::uint8_t, 32> identity = {1};  // the neutral point, of order 1
  // Computes the Ed25519 challenge k = SHA-512(R ‖ A ‖ M) reduced modulo L, the scalar a verifier
  // multiplies the key by.
  auto k_of = [](std::span<const std::uint8_t> r, std::span<const std::uint8_t> a, std::string_view m) {
    std::array<std::uint8_t, 64> h{};
    crypto_hash_sha512_state st;
    crypto_hash_sha512_init(&st);
    crypto_hash_sha512_update(&st, r.data(), r.size());
    crypto_hash_sha512_update(&st, a.data(), a.size());
    crypto_hash_sha512_update(&st, bytes_of(m).data(), m.size());
    crypto_hash_sha512_final(&st, h.data());
    std::array<std::uint8_t, 32> k{};
    crypto_core_ed25519_scalar_reduce(k.data(), h.data());
    return k;
  };

  // The neutral point as the key: R = [s]B with S = s holds for every message.
  {
    std::array<std::uint8_t, 32> sc{}, r{};
    // A random scalar serves as S and its base multiple as R. noclamp keeps the scalar unchanged,
    // so R = [S]B holds exactly.
    crypto_core_ed25519_scalar_random(sc.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(r.data(), sc.data()), 0);
    std::vector<std::uint8_t> sig(r.begin(), r.end());
    sig.insert(sig.end(), sc.begin(), sc.end());
    auto m = engine::verify_and_parse_manifest(bytes_of(kManifest), test_signing::base64(sig),
                                               test_signing::base64(identity));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, Kind::BadSignature);
  }

  // A real key and the neutral point as R: S = k·a makes [S]B equal [k]A + R.
  {
    test_signing::KeyPair keys;
    std::array<std::uint8_t, 64> expanded{};
    crypto_hash_sha512(expanded.data(), keys.sk.data(), 32);  // the seed's hash; its low half is a
    // Standard Ed25519 clamping clears the low three bits, clears the top bit and sets bit 254,
    // which gives the secret scalar a.
    expanded[0] &= 248;
    expanded[31] &= 127;
    expanded[31] |= 64;
    // The clamped half is placed in a 64-byte buffer and reduced modulo L so it can be used with
    // the scalar functions below.
    std::array<std::uint8_t, 64> wide{};
    std::copy(expanded.begin(), expanded.begin() + 32, wide.begin());
    std::array<std::uint8_t, 32> a{};
    crypto_core_ed25519_scalar_reduce(a.data(), wide.data());
    const auto k = k_of(identity, keys.pk, kManifest);
    std::array<std::uint8_t, 32> s_scalar{}, sb{}, ka{};
    // S = k·a mod L, so [S]B = [k]([a]B) = [k]A. With R the neutral point, that equals R + [k]A.
    crypto_core_ed25519_scalar_mul(s_scalar.data(), k.data(), a.data());
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb.data(), s_scalar.data()), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka.data(), k.data(), keys.pk.data()), 0);
    ASSERT_EQ(sb, ka) << "the forged signature does not satisfy the plain equation";
    std::vector<std::uint8_t> sig(identity.begin(), identity.end());
    sig.insert(sig.end(), s_scalar.begin(), s_scalar.end());
    auto m =
        engine::verify_and_parse_manifest(bytes_of(kManifest), test_signing::base64(sig), keys.public_text());
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().kind, Kind::BadSignature);
  }
}

TEST(Manifest, WrittenFormReadsBack) {
  Signed s;
  auto m = s.check(kManifest);
  ASSERT_TRUE(m);
  json::Writer w;
  // Writing the parsed manifest back must give kManifest exactly, so key order, compact spacing
  // and number forms all survive a read and write.
  engine::write_manifest(w, *m);
  // The feed's text was already in the writer's form.
  EXPECT_EQ(w.str(), kManifest);
}

}  // namespace
