/*
 * Runs the make-feed binary end to end and checks what it writes against independent tools.
 * gen_key and public_key wrap its --gen-key and --public-key modes, and from_base64 and keys_of
 * help inspect the results. The first test builds a feed from a tree with a duplicated multi-chunk
 * file, an empty file, a UTF-8 name and a symlink. It then reads the manifest, unpacks every chunk
 * object with the zstd command, rehashes it, compares the cut with engine::cut_buffer, and
 * verifies the detached signature with libsodium. The other tests cover the key file's
 * permissions, refusal to overwrite a key, and the exit codes for bad seeds and bad arguments.
 */
#include <sodium.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "engine/chunker.h"
#include "tests/support/b3sum.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;
using ordered = nlohmann::ordered_json;

// Decodes standard padded base64. The buffer is sized to the text length, which always bounds the
// decoded length, and is then shrunk to the bytes actually written.
std::vector<unsigned char> from_base64(const std::string& text) {
  std::vector<unsigned char> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  EXPECT_EQ(sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // Decoding stops at the first character it cannot use and reports where, so this check fails on
  // trailing junk instead of silently returning a shorter value.
  EXPECT_EQ(end, text.data() + text.size());
  out.resize(len);
  return out;
}

// Keeps the stored order of an ordered_json object, so comparing against a vector checks the
// writer's key order and not just the key set.
std::vector<std::string> keys_of(const ordered& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

// Makes make-feed write a new seed at dir/name. A failed run is recorded, but the path is still
// returned, so the steps that follow fail on their own.
fs::path gen_key(const ts::TempDir& dir, const std::string& name) {
  const fs::path seed = dir / name;
  const auto r = ts::run({ts::bin("make-feed").string(), "--gen-key", seed.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return seed;
}

// An empty string stands in for missing output, so the caller's length assertion fails instead of
// reading past the end of the line list.
std::string public_key(const fs::path& seed) {
  const auto r = ts::run({ts::bin("make-feed").string(), "--public-key", "--key", seed.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const auto out = ts::lines(r.out);
  return out.empty() ? std::string() : out[0];
}

TEST(MakeFeed, BuildsASignedFeedWhoseObjectsAreTheFilesChunks) {
  ts::TempDir dir;
  const fs::path seed = gen_key(dir, "seed");
  const std::string pk_text = public_key(seed);
  // A 32-byte key in padded base64 takes 11 groups of 4 characters, which is 44. Since 32 = 3·10 +
  // 2, the last group ends in one '='.
  ASSERT_EQ(pk_text.size(), 44u);
  EXPECT_EQ(pk_text.back(), '=');

  // Two copies of a multi-chunk file share their objects; names sort byte-wise (upper case first,
  // UTF-8 after ASCII); the link is no regular file and is left out.
  const fs::path src = dir / "src";
  // 9 MiB of random bytes, then 5 MiB of zeros, then 3 MiB of different random bytes, 17 MiB in
  // all.
  const std::string big =
      ts::pseudo_random_bytes(9 << 20, 1) + std::string(5 << 20, '\0') + ts::pseudo_random_bytes(3 << 20, 2);
  ts::write_file(src / "data/a.pck", big);
  ts::write_file(src / "data/b.pck", big);
  ts::write_file(src / "game.x86_64", ts::pseudo_random_bytes(300000, 3));
  ts::write_file(src / "Zeta.txt", "zeta\n");
  ts::write_file(src / "empty", "");
  ts::write_file(src / "d\xc3\xa9j\xc3\xa0/\xc3\xbc.txt", "unicode\n");
  fs::create_symlink("game.x86_64", src / "link");
  // Byte-wise order: 'Z' (0x5A) comes before any lower-case letter. "data/" comes before the UTF-8
  // directory because their second bytes are 'a' (0x61) and 0xC3. Both come before "empty" since
  // 'd' < 'e'.
  const std::vector<std::string> expected_paths = {
      "Zeta.txt", "data/a.pck", "data/b.pck", "d\xc3\xa9j\xc3\xa0/\xc3\xbc.txt", "empty", "game.x86_64"};

  const fs::path feed = dir / "feed";
  // The --built value is an opaque string; it must come back unchanged in the manifest.
  const auto r =
      ts::run({ts::bin("make-feed").string(), "--key", seed.string(), "--version", "1.2.3", "--built",
               "2026-12-01 10:00", "--exe", "game.x86_64", src.string(), feed.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;

  const std::string manifest_bytes = ts::read_file(feed / "manifest.json");
  // The manifest must be a single line, and these exact bytes are what the signature covers.
  EXPECT_EQ(manifest_bytes.find('\n'), std::string::npos);
  const ordered manifest = ordered::parse(manifest_bytes);
  EXPECT_EQ(keys_of(manifest), (std::vector<std::string>{"format", "version", "built", "exe", "files"}));
  EXPECT_EQ(manifest["format"], 1);
  EXPECT_EQ(manifest["version"], "1.2.3");
  EXPECT_EQ(manifest["built"], "2026-12-01 10:00");
  EXPECT_EQ(manifest["exe"], "game.x86_64");

  std::vector<std::string> paths;
  // The two .pck copies produce the same hashes, so this map ends up with one entry per distinct
  // chunk for the object count below.
  std::map<std::string, std::uint64_t> packed_by_hash;
  for (const auto& f : manifest["files"]) {
    const std::string path = f["path"];
    SCOPED_TRACE(path);
    paths.push_back(path);
    EXPECT_EQ(keys_of(f), (std::vector<std::string>{"path", "size", "hash", "chunks"}));
    const std::string content = ts::read_file(src / path);
    EXPECT_EQ(f["size"], content.size());
    EXPECT_EQ(f["hash"], ts::b3sum_file(src / path));

    std::string joined;
    std::vector<engine::PieceRange> ranges;
    for (const auto& c : f["chunks"]) {
      EXPECT_EQ(keys_of(c), (std::vector<std::string>{"hash", "size", "packed"}));
      const std::string hash = c["hash"];
      // Objects live at chunks/<first two hash characters>/<hash>.zst.
      const fs::path object = feed / "chunks" / hash.substr(0, 2) / (hash + ".zst");
      ASSERT_TRUE(fs::is_regular_file(object)) << object;
      EXPECT_EQ(c["packed"], fs::file_size(object));
      packed_by_hash[hash] = c["packed"];

      const fs::path out = dir / "unpacked" / hash;
      fs::create_directories(out.parent_path());
      // The external zstd tool checks the stored format independently of engine code. -f lets a
      // chunk shared by both copies overwrite the same output file.
      const auto z = ts::run({"zstd", "-d", "-q", "-f", object.string(), "-o", out.string()});
      ASSERT_EQ(z.exit_code, 0) << z.err;
      EXPECT_EQ(ts::b3sum_file(out), hash);
      const std::string bytes = ts::read_file(out);
      EXPECT_EQ(c["size"], bytes.size());
      // Records each chunk's offset and length in the rebuilt file. For example, chunks of 3 and 5
      // bytes give {0,3} then {3,5}.
      ranges.push_back({joined.size(), bytes.size()});
      joined += bytes;
    }
    EXPECT_TRUE(joined == content);
    // The feed is cut exactly as the engine cuts a local file.
    EXPECT_EQ(ranges,
              engine::cut_buffer({reinterpret_cast<const std::uint8_t*>(content.data()), content.size()},
                                 engine::CHUNK_PARAMS));
  }
  EXPECT_EQ(paths, expected_paths);
  // Index 1 is data/a.pck in sorted order, and its 17 MiB must span at least two chunks.
  EXPECT_GE(manifest["files"][1]["chunks"].size(), 2u);
  // Index 4 is "empty", which has no chunk at all.
  EXPECT_TRUE(manifest["files"][4]["chunks"].empty());

  // Each distinct chunk is stored once.
  std::set<std::string> objects;
  for (const auto& e : fs::recursive_directory_iterator(feed / "chunks"))
    if (e.is_regular_file()) objects.insert(e.path().filename().string());
  // Equal counts mean each distinct hash has exactly one object on disk.
  EXPECT_EQ(objects.size(), packed_by_hash.size());

  const std::string sig_text = ts::read_file(feed / "manifest.json.sig");
  // A 64-byte signature takes 22 base64 groups, 88 characters. Since 64 = 3·21 + 1, the last group
  // ends in "==".
  EXPECT_EQ(sig_text.size(), 88u);
  const auto sig = from_base64(sig_text);
  const auto pk = from_base64(pk_text);
  ASSERT_EQ(sig.size(), crypto_sign_BYTES);
  ASSERT_EQ(pk.size(), crypto_sign_PUBLICKEYBYTES);
  // libsodium must be initialised before the verify call below.
  ASSERT_GE(sodium_init(), 0);
  EXPECT_EQ(
      crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(manifest_bytes.data()),
                                  manifest_bytes.size(), pk.data()),
      0);
}

TEST(MakeFeed, GeneratedKeysArePrivateFreshAndNeverOverwritten) {
  ts::TempDir dir;
  const fs::path one = gen_key(dir, "one");
  const fs::path two = gen_key(dir, "two");
  // Masking with perms::all drops the special bits. What remains must be owner read and write
  // only.
  EXPECT_EQ(fs::status(one).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_NE(public_key(one), public_key(two));

  const std::string before = ts::read_file(one);
  // A second --gen-key on the same path must exit 1 with the system's "File exists" text and leave
  // the old seed byte for byte.
  const auto again = ts::run({ts::bin("make-feed").string(), "--gen-key", one.string()});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
  EXPECT_EQ(ts::read_file(one), before);
}

TEST(MakeFeed, RefusesBadSeedsAndBadArguments) {
  ts::TempDir dir;
  ts::write_file(dir / "short", "AAAA\n");
  ts::write_file(dir / "junk", "not base64 at all!\n");
  fs::create_directories(dir / "src");
  const std::string mf = ts::bin("make-feed").string();
  struct Case {
    std::vector<std::string> argv;
    int exit_code;
  };
  // Exit 1 covers a seed file that is short, undecodable or missing. Exit 2 covers bad command
  // lines: no mode, --public-key without --key, a build missing --built and --exe, and an unknown
  // flag.
  const std::vector<Case> cases = {
      {{mf, "--public-key", "--key", (dir / "short").string()}, 1},
      {{mf, "--public-key", "--key", (dir / "junk").string()}, 1},
      {{mf, "--public-key", "--key", (dir / "missing").string()}, 1},
      {{mf, "--key", (dir / "short").string(), "--version", "1", "--built", "b", "--exe", "x",
        (dir / "src").string(), (dir / "feed").string()},
       1},
      {{mf}, 2},
      {{mf, "--public-key"}, 2},
      {{mf, "--key", (dir / "short").string(), "--version", "1", (dir / "src").string(),
        (dir / "feed").string()},
       2},
      {{mf, "--bogus"}, 2},
  };
  for (const auto& c : cases) {
    const auto r = ts::run(c.argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.argv.back() << ": " << r.err;
    // No failing run may print anything on standard output.
    EXPECT_TRUE(r.out.empty());
  }
  // The build refused for its short seed must not leave a manifest behind.
  EXPECT_FALSE(fs::exists(dir / "feed" / "manifest.json"));
}

}  // namespace
