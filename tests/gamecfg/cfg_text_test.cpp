#include "gamecfg/cfg_text.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using gamecfg::CfgSections;
using gamecfg::get_cfg_value;
using gamecfg::parse_cfg_text;
using gamecfg::render_cfg;
using gamecfg::set_cfg_value;

std::string reparse(std::string_view text) {
  return render_cfg(parse_cfg_text(text));
}

TEST(CfgText, EmptyAndMissingFilesHoldNothing) {
  testing_support::TempDir dir;
  for (const CfgSections& s : {parse_cfg_text(""), gamecfg::parse_cfg(dir / "missing.cfg")}) {
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].name, "");
    EXPECT_TRUE(s[0].lines.empty());
    EXPECT_EQ(get_cfg_value(s, "screen", "mode"), std::nullopt);
    EXPECT_EQ(render_cfg(s), "");
  }
}

TEST(CfgText, ForeignLinesComeBackUnchanged) {
  // Comments, blank lines, unknown keys, odd spacing, a line that is neither key nor header,
  // several sections and a duplicate key: all survive a read and a write.
  const std::string text =
      "; written by the game\n"
      "\n"
      "[screen]\n"
      "  indented = 3\n"
      "mode=0\n"
      "mode=2\n"
      "just some words\n"
      "\tkey\t=\tvalue with spaces  \n"
      "\n"
      "[audio]\n"
      "volume=0.5\n"
      "\n"
      "\n"
      "[screen]\n"
      "second=1\n";
  EXPECT_EQ(reparse(text), text);
}

TEST(CfgText, CrlfWithoutFinalLineEndComesBackAsLf) {
  EXPECT_EQ(reparse("; c\r\n[screen]\r\nmode=1\r\nx=2"), "; c\n[screen]\nmode=1\nx=2\n");
  // A carriage return without a line feed stays in its line.
  EXPECT_EQ(reparse("a=1\rb=2\n"), "a=1\rb=2\n");
  auto s = parse_cfg_text("[screen]\r\nmode = 2 \r\n");
  EXPECT_EQ(get_cfg_value(s, "screen", "mode"), "2");
}

TEST(CfgText, HeadersAreRecognisedOnlyWhole) {
  // A header with a trailing comment is an ordinary line: its keys belong to the section before.
  auto s = parse_cfg_text("[audio]\nvolume=1\n[screen] ; display\nmode=2\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].name, "audio");
  EXPECT_EQ(get_cfg_value(s, "audio", "mode"), "2");
  EXPECT_EQ(get_cfg_value(s, "screen", "mode"), std::nullopt);

  // "=" anywhere makes a line a non-header.
  s = parse_cfg_text("[a=b]\nk=1\n");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].lines, (std::vector<std::string>{"[a=b]", "k=1"}));

  // The inside is not trimmed, the outside is; a byte-order mark is not white space.
  s = parse_cfg_text("  [ screen ]  \nmode=1\n\xEF\xBB\xBF[x]\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].name, " screen ");
  EXPECT_EQ(get_cfg_value(s, "screen", "mode"), std::nullopt);
  EXPECT_EQ(s[1].lines.back(), "\xEF\xBB\xBF[x]");
  EXPECT_EQ(render_cfg(s), "[ screen ]\nmode=1\n\xEF\xBB\xBF[x]\n");

  // Unicode white space (no-break space, ideographic space) is trimmed around a header.
  s = parse_cfg_text("\xC2\xA0[screen]\xE3\x80\x80\nmode=1\n");
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].name, "screen");
}

TEST(CfgText, WritingAddsOnlyTheDocumentedDifferences) {
  // Headers lose their surrounding space, a later [] is dropped, a blank line separates a named
  // section that ends with a non-blank line from the next one.
  EXPECT_EQ(reparse("top=1\n [a] \nx=1\n[]\ny=2\n[b]\n"), "top=1\n[a]\nx=1\n\ny=2\n[b]\n");
  // The leading section never gets the extra blank line.
  EXPECT_EQ(reparse("top=1\n[a]\nx=1"), "top=1\n[a]\nx=1\n");
}

TEST(CfgText, LineHasKey) {
  struct Case {
    const char* line;
    bool match;
  } cases[] = {
      {"mode=1", true},         {"mode = 1", true}, {"mode\t=1", true},  {"mode=", true},
      {"mode\xC2\xA0=1", true}, {" mode=1", false}, {"mode_x=1", false}, {"Mode=1", false},
      {";mode=1", false},       {"mode", false},    {"mode  ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(gamecfg::line_has_key(c.line, "mode"), c.match) << c.line;
}

TEST(CfgText, LookupUsesFirstSectionAndFirstLine) {
  auto s = parse_cfg_text("[screen]\nmode = 2 ; comment\nmode=1\n[screen]\nonly_here=1\n");
  EXPECT_EQ(get_cfg_value(s, "screen", "mode"), "2 ; comment");
  EXPECT_EQ(get_cfg_value(s, "screen", "only_here"), std::nullopt);
  EXPECT_EQ(get_cfg_value(s, "Screen", "mode"), std::nullopt);
  s = parse_cfg_text("[g]\nname=\"a\"b\"\n");
  EXPECT_EQ(get_cfg_value(s, "g", "name"), "\"a\"b\"");
}

TEST(CfgText, SetGolden) {
  struct Case {
    const char* before;
    std::vector<std::pair<const char*, const char*>> sets;  // section.key pairs below all in "screen"
    const char* after;
  } cases[] = {
      // A new section in an empty file: header, one blank line, keys in the order of setting.
      {"", {{"mode", "1"}, {"vsync", "true"}}, "[screen]\n\nmode=1\nvsync=true\n"},
      // After a last section ending with a key line: one blank line before the new header.
      {"[audio]\nvolume=1", {{"mode", "1"}}, "[audio]\nvolume=1\n\n[screen]\n\nmode=1\n"},
      // Three blank lines: the key goes after the first of them.
      {"[screen]\n\n\n\n[x]\n", {{"mode", "1"}}, "[screen]\n\nmode=1\n\n\n[x]\n"},
      // A key present twice: the first line is replaced, the second stays.
      {"[screen]\nmode=0\nmode=5\n", {{"mode", "2"}}, "[screen]\nmode=2\nmode=5\n"},
      // A new key goes after the last non-blank line, before trailing blank lines.
      {"[screen]\n; c\nmode=0\n\n\n[x]\ny=1\n",
       {{"far", "1.0"}},
       "[screen]\n; c\nmode=0\nfar=1.0\n\n\n[x]\ny=1\n"},
      // Two sections of one name: a key only in the second is added to the first.
      {"[screen]\na=1\n[screen]\nmode=0\n", {{"mode", "1"}}, "[screen]\na=1\nmode=1\n\n[screen]\nmode=0\n"},
      // A header alone: the key is inserted at the start of its (empty) lines.
      {"[screen]\n", {{"mode", "1"}}, "[screen]\nmode=1\n"},
      // Spaces around "=" are not kept for a replaced line; the value is written as given.
      {"[screen]\nmode = 0   ; old\n", {{"mode", "\"a\"b\""}}, "[screen]\nmode=\"a\"b\"\n"},
  };
  for (const Case& c : cases) {
    auto s = parse_cfg_text(c.before);
    for (auto [k, v] : c.sets) set_cfg_value(s, "screen", k, v);
    EXPECT_EQ(render_cfg(s), c.after) << c.before;
  }
}

TEST(CfgText, RemoveRenderingKeyTouchesOnlyRenderingSections) {
  auto s = parse_cfg_text("[rendering]\nk=1\nother=2\nk = 3\n[display]\nk=1\n[rendering]\n; keep\nk=4\n");
  gamecfg::remove_rendering_key(s, "k");
  EXPECT_EQ(render_cfg(s), "[rendering]\nother=2\n\n[display]\nk=1\n\n[rendering]\n; keep\n");
  // An emptied section stays.
  s = parse_cfg_text("[rendering]\nk=1\n");
  gamecfg::remove_rendering_key(s, "k");
  EXPECT_EQ(render_cfg(s), "[rendering]\n");
  EXPECT_FALSE(gamecfg::cfg_has_content(s));
}

TEST(CfgText, UnreadableFilesReadAsEmptyButRefuseEditing) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "bad.cfg", "[screen]\nmode=\xFF\xFE\n");
  EXPECT_EQ(gamecfg::parse_cfg(dir / "bad.cfg").size(), 1u);
  auto r = gamecfg::load_cfg(dir / "bad.cfg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir / "bad.cfg").string() + " is not UTF-8 text; it was left unchanged");

  std::filesystem::create_directory(dir / "folder.cfg");
  EXPECT_EQ(gamecfg::parse_cfg(dir / "folder.cfg").size(), 1u);
  r = gamecfg::load_cfg(dir / "folder.cfg");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "cannot read " + (dir / "folder.cfg").string() + ": Is a directory (os error 21)");

  auto ok = gamecfg::load_cfg(dir / "missing.cfg");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

}  // namespace
