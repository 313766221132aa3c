#include "engine/part_file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "engine/blake3_hex.h"

namespace {

using engine::part_path;

std::string tag_of(std::string_view name) {
  return "~" +
         engine::blake3_hex({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()}).substr(0, 16);
}

TEST(PartFile, NamesThatFitTakeTheSuffixAndLongerOnesAShorterNameInTheSameFolder) {
  const auto none = [](std::string_view) { return false; };
  const std::string at_limit(248, 'n');  // 248 + ".qxpart" is 255 bytes
  const std::string past(249, 'n');
  const std::string longest(255, 'n');
  struct Case {
    std::string path;
    std::string part;
  };
  const Case cases[] = {
      {"game.bin", "game.bin.qxpart"},
      {"data/a.pak", "data/a.pak.qxpart"},
      {at_limit, at_limit + ".qxpart"},
      {"d/" + at_limit, "d/" + at_limit + ".qxpart"},
      {past, std::string(255 - 24, 'n') + tag_of(past) + ".qxpart"},
      {"d/e/" + longest, "d/e/" + std::string(255 - 24, 'n') + tag_of(longest) + ".qxpart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string part = part_path(c.path, none);
    EXPECT_EQ(part, c.part);
    const std::string_view name = std::string_view(part).substr(part.rfind('/') + 1);
    EXPECT_LE(name.size(), engine::NAME_LIMIT);
    EXPECT_TRUE(part.ends_with(".qxpart"));
    // The same folder, and the same name for the same question.
    EXPECT_EQ(part.substr(0, part.rfind('/') + 1), c.path.substr(0, c.path.rfind('/') + 1));
    EXPECT_EQ(part_path(c.path, none), part);
  }
}

// A name the game uses, or one already given to another part, is never taken: the part moves on
// to the shorter form, and then to counted forms of it.
TEST(PartFile, ANameInUseIsNeverTaken) {
  std::set<std::string> taken = {"data/x.qxpart"};
  const auto in_use = [&](std::string_view n) { return taken.contains(std::string(n)); };
  const std::string first = part_path("data/x", in_use);
  EXPECT_EQ(first, "data/x" + tag_of("x") + ".qxpart");
  taken.insert(first);
  EXPECT_EQ(part_path("data/x", in_use), "data/x" + tag_of("x") + "-2.qxpart");
  taken.insert("data/x" + tag_of("x") + "-2.qxpart");
  EXPECT_EQ(part_path("data/x", in_use), "data/x" + tag_of("x") + "-3.qxpart");
  EXPECT_EQ(part_path("data/y", in_use), "data/y.qxpart");
}

// The shortened name is cut where a character starts, so it stays text where the name was.
TEST(PartFile, AShortenedNameIsCutWhereACharacterStarts) {
  const auto none = [](std::string_view) { return false; };
  // 230 bytes of "a", then two-byte letters: byte 231 (the first cut off) is the second half of one.
  std::string name(230, 'a');
  for (int i = 0; i < 12; ++i) name += "\xd0\x96";
  const std::string part = part_path(name, none);
  EXPECT_EQ(part, std::string(230, 'a') + tag_of(name) + ".qxpart");
  EXPECT_LE(part.size(), engine::NAME_LIMIT);
}

}  // namespace
