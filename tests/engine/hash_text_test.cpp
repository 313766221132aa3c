/*
 * Checks engine::Hash, which keeps any text exactly as given and recognises a 64-character
 * lowercase hex text as a digest. Table-driven cases compare the digest flag, the kept text and
 * its size, equality and string concatenation. A second test crosses every pair of texts through
 * equality, hash codes and an unordered_set. The others cover copies, moves and the round trip
 * between a digest's bytes and its text.
 */
#include "engine/hash_text.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "engine/blake3_hex.h"

namespace {

using engine::Hash;

// A genuine lowercase digest, computed once at start-up rather than written out by hand.
const std::string DIGEST = engine::blake3_hex({});

std::string upper(std::string s) {
  // Goes through unsigned char because std::toupper is undefined for negative char values; only
  // ASCII letters change, so hex digits a to f become A to F and the length stays 64.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(Hash, KeepsEveryTextAsWrittenAndOnlyDigestsAsBytes) {
  const struct {
    std::string text;
    bool digest;
  } cases[] = {
      {DIGEST, true},
      {std::string(64, '0'), true},
      {std::string(64, 'f'), true},
      {upper(DIGEST), false},                  // upper case is another text
      {DIGEST.substr(0, 63), false},           // too short
      {DIGEST + "0", false},                   // too long
      {DIGEST.substr(0, 63) + "g", false},     // not a hex digit
      {"", false},                             // the empty text
      {"h", false},                            // one character
      {std::string("\xd0\x96\0z", 4), false},  // any bytes, a zero byte among them
  };
  for (const auto& c : cases) {
    const Hash h(c.text);
    EXPECT_EQ(h.is_digest(), c.digest) << c.text;
    EXPECT_EQ(h.text(), c.text);
    // The four-byte case counts its zero byte, so the size covers the whole text and does not stop
    // at the first zero.
    EXPECT_EQ(h.text_size(), c.text.size());
    EXPECT_TRUE(h == c.text);
    EXPECT_TRUE(h == Hash(c.text));
    std::string around = "<";
    h.append_to(around);
    EXPECT_EQ(around, "<" + c.text);
    EXPECT_EQ("кусок " + h + " .", "кусок " + c.text + " .");
    EXPECT_EQ(h + ".tmp", c.text + ".tmp");
  }
  EXPECT_EQ(Hash().text(), "");
  EXPECT_EQ(Hash(), Hash(""));
}

TEST(Hash, EqualityIsTheEqualityOfTheTexts) {
  const std::vector<std::string> texts = {
      DIGEST, upper(DIGEST),    std::string(64, '0'), std::string(64, 'A'), "",
      "h",    DIGEST.substr(1), DIGEST + " ",         "0123456789"};
  std::unordered_set<Hash> set;
  for (const std::string& a : texts) {
    for (const std::string& b : texts) {
      EXPECT_EQ(Hash(a) == Hash(b), a == b) << a << " / " << b;
      EXPECT_EQ(Hash(a) == b, a == b) << a << " / " << b;
      if (a == b) {
        EXPECT_EQ(Hash(a).hash_code(), Hash(b).hash_code());
      }
    }
    set.insert(Hash(a));
  }
  // The nine texts are pairwise different, so nine entries show that no two of them were merged.
  EXPECT_EQ(set.size(), texts.size());
  for (const std::string& t : texts) EXPECT_TRUE(set.contains(t)) << t;
  EXPECT_FALSE(set.contains(std::string(64, '1')));
}

TEST(Hash, CopiesAreDeepAndMovesLeaveTheEmptyText) {
  std::vector<Hash> hashes = {Hash(DIGEST), Hash(upper(DIGEST)), Hash("odd")};
  const std::vector<Hash> copies = hashes;
  for (std::size_t i = 0; i < hashes.size(); ++i) {
    EXPECT_EQ(copies[i], hashes[i]);
    Hash moved = std::move(hashes[i]);
    EXPECT_EQ(moved, copies[i]);
    EXPECT_EQ(hashes[i].text(), "");  // NOLINT(bugprone-use-after-move): a moved-from hash is empty
    hashes[i] = copies[i];
    hashes[i] = hashes[(i + 1) % hashes.size()];
  }
  EXPECT_EQ(copies[1].text(), upper(DIGEST));
  Hash self("odd");
  // The cast selects copy assignment; assigning an object to itself must leave its text intact.
  self = static_cast<const Hash&>(self);
  EXPECT_EQ(self.text(), "odd");
}

TEST(Hash, DigestBytesRoundTrip) {
  const Hash h(DIGEST);
  const Hash back = Hash::of_digest(h.digest());
  EXPECT_TRUE(back.is_digest());
  EXPECT_EQ(back.text(), DIGEST);
  // 32 bytes, because each pair of hex digits in the 64-character text becomes one byte.
  std::uint8_t bytes[32];
  EXPECT_TRUE(engine::decode_lower_hex_digest(DIGEST, bytes));
  EXPECT_FALSE(engine::decode_lower_hex_digest(upper(DIGEST), bytes));
  EXPECT_FALSE(engine::decode_lower_hex_digest(DIGEST.substr(2), bytes));
}

}  // namespace
