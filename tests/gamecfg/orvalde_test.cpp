/*
 * Tests the settings record of the second game, which has a 45-entry key table. It covers reading
 * stored settings.cfg text into typed fields with clamping or fallback to defaults, saving only
 * the rows that differ from what is stored, rewriting override.cfg when the driver changes, and
 * parsing the JSON argument. Reads go through read_orvalde on a folder and saves through
 * save_orvalde. JSON goes in through ORVALDE_SETTINGS.from_json and out through to_json.
 * normalize_orvalde applies the same clamping that saving does.
 */
#include "gamecfg/orvalde.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using gamecfg::Orvalde;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The defaults as to_json renders them, in key-table order, with floats always carrying a decimal
// point. The array-form test below relies on this order.
constexpr const char* kDefaultsJson =
    R"({"full":false,"wide":0,"high":0,"driver":"auto","vsync":true,"fpsCap":0,"shadows":3,)"
    R"("shadowQuality":2,"fx":3,"smooth":2,"renderScale":4,"range":2,"ssao":false,"glow":false,)"
    R"("weaponLight":2,"style":0,"brightness":1.0,"uiScale":1.25,"music":1.0,"effects":1.0,)"
    R"("musicOn":true,"soundOn":true,"classicMove":true,"look":1.0,"invertY":false,"lang":"",)"
    R"("chatTranslate":true,"helmet":true,"tips":true,"selfName":true,"peerNames":true,)"
    R"("selfGuard":true,"peerGuards":true,"lowHealth":true,"hobble":true,"askParty":true,)"
    R"("askClan":true,"askTrade":true,"askGear":true,"askSoul":true,"askWhisper":true,)"
    R"("askFriend":true,"heraldHone":true,"heraldBoss":true,"heraldLoot":true})";

// Parses and converts in one step. On failure it records a test failure but still returns a
// default record, so the test can go on.
Orvalde from_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  auto o = gamecfg::ORVALDE_SETTINGS.from_json(*v);
  EXPECT_TRUE(o) << o.error().text();
  return o.value_or(Orvalde{});
}

// Writes the text as settings.cfg in a fresh folder and reads it back before the folder is
// removed.
Orvalde read_stored(const std::string& text) {
  TempDir dir;
  write_file(dir / "settings.cfg", text);
  return gamecfg::read_orvalde(dir.path());
}

// JSON names are camelCase and case-sensitive. The snake_case file keys such as fps_cap are not
// accepted as JSON names.
TEST(Orvalde, KeyTable) {
  ASSERT_EQ(gamecfg::ORVALDE_KEYS.size(), 45u);
  EXPECT_EQ(gamecfg::orvalde_field_index("full"), 0u);
  EXPECT_EQ(gamecfg::orvalde_field_index("classicMove"), 22u);
  EXPECT_EQ(gamecfg::orvalde_field_index("heraldLoot"), 44u);
  EXPECT_EQ(gamecfg::orvalde_field_index("HeraldLoot"), std::nullopt);
  EXPECT_EQ(gamecfg::orvalde_field_index("fps_cap"), std::nullopt);
  EXPECT_EQ(gamecfg::ORVALDE_KEYS[5].key, "fps_cap");
  EXPECT_EQ(gamecfg::ORVALDE_KEYS[18].section, "sound");
}

TEST(Orvalde, NoFileGivesDefaultsAndSavingThemWritesNothing) {
  TempDir dir;
  fs::path folder = dir / "godot" / "app_userdata" / "tarvessin-vennmarch";
  // A folder that does not exist reads as the defaults. Saving records that equal the defaults, or
  // clamp to them, must not even create the folder.
  EXPECT_EQ(gamecfg::ORVALDE_SETTINGS.to_json(gamecfg::read_orvalde(folder)), kDefaultsJson);
  ASSERT_TRUE(gamecfg::save_orvalde(folder, Orvalde{}));
  ASSERT_TRUE(gamecfg::save_orvalde(folder, from_json("{}")));
  // Out-of-range values that clamp to the defaults change nothing either.
  ASSERT_TRUE(
      gamecfg::save_orvalde(folder, from_json(R"({"driver":"Vulkan","lang":"de","wide":-5,"fpsCap":-1})")));
  EXPECT_FALSE(fs::exists(dir / "godot"));
}

TEST(Orvalde, StoredValuesAreReadByTheDefaultsType) {
  struct Case {
    const char* text;
    const char* field;
    const char* json;  // the field's value in the reply
  } cases[] = {
      {"[display]\nfps_cap=7\n", "fpsCap", "4"},
      {"[display]\nfps_cap=2.9\n", "fpsCap", "2"},
      {"[display]\nfps_cap=abc\nshadows=1\n", "fpsCap", "0"},
      {"[display]\nfps_cap=abc\nshadows=1\n", "shadows", "1"},
      {"[display]\nfps_cap=1e1\n", "fpsCap", "4"},
      {"[display]\nwide=1e1\n", "wide", "10"},
      {"[display]\nwide=-0.5\n", "wide", "0"},
      {"[display]\nwide=nan\n", "wide", "0"},
      {"[display]\nwide=\"1920\"\n", "wide", "0"},
      {"[display]\nbrightness=inf\n", "brightness", "1.0"},
      {"[display]\nbrightness=nan\n", "brightness", "1.0"},
      {"[display]\nbrightness=9\n", "brightness", "1.5"},
      {"[display]\nbrightness=1e39\n", "brightness", "1.0"},
      {"[display]\nbrightness=1\n", "brightness", "1.0"},
      {"[display]\nui_scale=0.7\n", "uiScale", "0.7"},
      {"[display]\ndriver=Vulkan\n", "driver", "\"auto\""},
      {"[display]\ndriver=vulkan\n", "driver", "\"vulkan\""},
      {"[display]\ndriver=\"d3d11\"\n", "driver", "\"d3d11\""},
      {"[game]\nlang=de\n", "lang", "\"\""},
      {"[game]\nlang=\"ar\"\n", "lang", "\"ar\""},
      {"[display]\nstyle=-1\n", "style", "0"},
      {"[display]\nstyle=2\n", "style", "0"},
      {"[display]\nstyle=1\n", "style", "1"},
      {"[display]\nfull=True\n", "full", "false"},
      {"[display]\nfull=true\n", "full", "true"},
      {"[sound]\nmusic=0.00005\n", "music", "5e-5"},
      {"[sound]\nmusic=-1\n", "music", "0.0"},
      {"[display]\nmusic=0.5\n", "music", "1.0"},
      {"[controls]\nlook=0.1\n", "look", "0.2"},
      {"[game]\nask_trade=false\n", "askTrade", "false"},
  };
  for (const Case& c : cases) {
    std::string reply = gamecfg::ORVALDE_SETTINGS.to_json(read_stored(c.text));
    std::string want = std::string("\"") + c.field + "\":" + c.json;
    // The value must be followed by a comma or the closing brace, so that wanting "wide":1 cannot
    // match "wide":10.
    EXPECT_TRUE(reply.find(want + ",") != std::string::npos || reply.find(want + "}") != std::string::npos)
        << c.text << " -> " << reply;
  }
}

TEST(Orvalde, AnIntBeyond32BitsMakesTheWholeRecordDefault) {
  // A wide value outside the 32-bit range, whether positive, negative or infinite, discards the
  // whole record. full, fps_cap and music therefore read as their defaults too, while the largest
  // 32-bit value is kept.
  for (const char* wide : {"3000000000", "1e10", "inf", "-3000000000"}) {
    Orvalde o =
        read_stored(std::string("[display]\nfull=true\nwide=") + wide + "\nfps_cap=3\n[sound]\nmusic=0.5\n");
    EXPECT_EQ(o, Orvalde{}) << wide;
  }
  EXPECT_EQ(read_stored("[display]\nwide=2147483647\n").wide, 2147483647);
}

// classic_move=false only takes effect when layout in [controls] reads as 2, +3 or 5; the row
// order does not matter. The cases where it has no effect are: no layout row, 1, 2.0, a quoted
// "2", 2147483648, and an unreadable classic_move=yes.
TEST(Orvalde, LayoutDecidesWhetherClassicMoveCounts) {
  struct Case {
    const char* controls;
    bool classic;
  } cases[] = {
      {"classic_move=false\n", true},
      {"classic_move=false\nlayout=1\n", true},
      {"classic_move=false\nlayout=2.0\n", true},
      {"classic_move=false\nlayout=\"2\"\n", true},
      {"classic_move=false\nlayout=2147483648\n", true},
      {"classic_move=false\nlayout=2\n", false},
      {"classic_move=false\nlayout=+3\n", false},
      {"layout=5\nclassic_move=false\n", false},
      {"classic_move=yes\nlayout=2\n", true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(read_stored(std::string("[controls]\n") + c.controls).classicMove, c.classic) << c.controls;
  // The layout only ever counts in section controls.
  EXPECT_TRUE(read_stored("[display]\nlayout=2\n[controls]\nclassic_move=false\n").classicMove);
}

TEST(Orvalde, SaveWritesOnlyChangedRowsInTableOrder) {
  TempDir dir;
  // The first save writes only the music row. The second adds [game] after [sound] and leaves the
  // music row untouched.
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"music":0.5})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[sound]\n\nmusic=0.5\n");
  EXPECT_FALSE(fs::exists(dir / "override.cfg"));
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"music":0.5,"lang":"ru"})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[sound]\n\nmusic=0.5\n\n[game]\n\nlang=\"ru\"\n");

  // New sections come in table order, each only when one of its rows changed.
  TempDir two;
  // The names are given out of order, yet sections and rows come out in table order. look 2 is
  // written as 2.0, effects 0 as 0.0, and music as 5e-5.
  ASSERT_TRUE(gamecfg::save_orvalde(two.path(), from_json(R"({"heraldLoot":false,"look":2,"full":true,)"
                                                          R"("uiScale":0.7,"music":0.00005,"effects":0})")));
  EXPECT_EQ(read_file(two / "settings.cfg"),
            "[display]\n\nfull=true\nui_scale=0.7\n\n[sound]\n\nmusic=5e-5\neffects=0.0\n\n"
            "[controls]\n\nlook=2.0\n\n[game]\n\nherald_loot=false\n");
  // The short music text still reads back as the exact float that was saved.
  Orvalde back = gamecfg::read_orvalde(two.path());
  EXPECT_EQ(back.music, 0.00005f);
  EXPECT_EQ(back.uiScale, 0.7f);
}

TEST(Orvalde, MissingFieldsTakeTheirDefaultsWhenSaved) {
  TempDir dir;
  // The stored file has a comment, an unknown extra row, full=true and music=0.25.
  write_file(dir / "settings.cfg", "; mine\n[display]\nfull=true\nfps_cap=7\nextra=1\n[sound]\nmusic=0.25\n");
  // fps_cap 7 reads as 4, the same as the new 4: that row is left alone.
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"fpsCap":4})")));
  // from_json gives absent fields their defaults, so full becomes false and music 1.0. The comment
  // and extra stay, and a blank line appears before [sound].
  EXPECT_EQ(read_file(dir / "settings.cfg"),
            "; mine\n[display]\nfull=false\nfps_cap=7\nextra=1\n\n[sound]\nmusic=1.0\n");
}

TEST(Orvalde, ClassicMoveIsWrittenWithTheLayout) {
  TempDir dir;
  write_file(dir / "settings.cfg", "[controls]\nlayout=5\nlook=1.5\n");
  // look 1.5 equals the stored value and is not touched. classic_move is appended, and the
  // existing layout row is set to 2 so the setting counts on the next read.
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"classicMove":false,"look":1.5})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[controls]\nlayout=2\nlook=1.5\nclassic_move=false\n");
  EXPECT_FALSE(gamecfg::read_orvalde(dir.path()).classicMove);

  TempDir fresh;
  ASSERT_TRUE(gamecfg::save_orvalde(fresh.path(), from_json(R"({"classicMove":false})")));
  // In a file without a layout row, both rows are written, and switching classic_move back to true
  // leaves layout=2 in place.
  EXPECT_EQ(read_file(fresh / "settings.cfg"), "[controls]\n\nclassic_move=false\nlayout=2\n");
  ASSERT_TRUE(gamecfg::save_orvalde(fresh.path(), from_json(R"({"classicMove":true})")));
  EXPECT_EQ(read_file(fresh / "settings.cfg"), "[controls]\n\nclassic_move=true\nlayout=2\n");
}

TEST(Orvalde, ABrokenWideRowStaysUntilWideChanges) {
  TempDir dir;
  write_file(dir / "settings.cfg", "[display]\nwide=3000000000\nfps_cap=3\n");
  ASSERT_EQ(gamecfg::read_orvalde(dir.path()), Orvalde{});
  // The fps_cap row already holds 3, so nothing is written. The whole record keeps reading as
  // defaults until saving wide 800 replaces the broken row, after which fps_cap 3 shows.
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"fpsCap":3})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[display]\nwide=3000000000\nfps_cap=3\n");
  EXPECT_EQ(gamecfg::read_orvalde(dir.path()), Orvalde{});
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"fpsCap":3,"wide":800})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[display]\nwide=800\nfps_cap=3\n");
  EXPECT_EQ(gamecfg::read_orvalde(dir.path()).fpsCap, 3);
}

TEST(Orvalde, OverridesFollowOnlyADriverChange) {
  TempDir dir;
  // A driver change writes override.cfg. d3d11 needs the compatibility renderer with the angle
  // driver line; d3d12 needs one line; vulkan leaves nothing, so the file is removed.
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"driver":"d3d11"})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"), "[display]\n\ndriver=\"d3d11\"\n");
  const std::string d3d11 =
      "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\n"
      "gl_compatibility/driver.windows=\"opengl3_angle\"\ndriver/threads/thread_model=1\n"
      "driver/threads/thread_model.template=1\n";
  EXPECT_EQ(read_file(dir / "override.cfg"), d3d11);
  // Another change with the same driver leaves a hand-edited override file alone.
  write_file(dir / "override.cfg", "; by hand\n");
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"driver":"d3d11","glow":true})")));
  EXPECT_EQ(read_file(dir / "override.cfg"), "; by hand\n");
  fs::remove(dir / "override.cfg");
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"driver":"d3d12","glow":true})")));
  EXPECT_EQ(read_file(dir / "override.cfg"), "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\n");
  ASSERT_TRUE(gamecfg::save_orvalde(dir.path(), from_json(R"({"driver":"vulkan","glow":true})")));
  EXPECT_FALSE(fs::exists(dir / "override.cfg"));
}

TEST(Orvalde, UnreadableFilesAreNeverOverwritten) {
  TempDir dir;
  const std::string bad = "[display]\nfull=true\n\xFF\n";
  // The 0xFF byte makes the file invalid UTF-8, and the whole file then reads as the defaults.
  write_file(dir / "settings.cfg", bad);
  EXPECT_EQ(gamecfg::read_orvalde(dir.path()), Orvalde{});
  // Nothing to change against the defaults it reads as: no error, no write.
  EXPECT_TRUE(gamecfg::save_orvalde(dir.path(), Orvalde{}));
  auto r = gamecfg::save_orvalde(dir.path(), from_json(R"({"full":true})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), (dir / "settings.cfg").string() + " is not UTF-8 text; it was left unchanged");
  EXPECT_EQ(read_file(dir / "settings.cfg"), bad);

  TempDir ov;
  write_file(ov / "override.cfg", bad);
  // An unreadable override.cfg makes a driver change fail before settings.cfg is written, so
  // neither file changes.
  r = gamecfg::save_orvalde(ov.path(), from_json(R"({"driver":"opengl3"})"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(ov / "settings.cfg"));
  EXPECT_EQ(read_file(ov / "override.cfg"), bad);
  // Without a driver change the override file is not read at all.
  EXPECT_TRUE(gamecfg::save_orvalde(ov.path(), from_json(R"({"glow":true})")));
  EXPECT_EQ(read_file(ov / "settings.cfg"), "[display]\n\nglow=true\n");
}

TEST(Orvalde, JsonArgumentReading) {
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {"{}", nullptr},
      {R"({"nope":null,"music":2.5,"fpsCap":9})", nullptr},
      {"[true,1920,1080]", nullptr},
      {R"({"wide":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"full":null})", "invalid type: null, expected a boolean"},
      {R"({"lang":null})", "invalid type: null, expected a string"},
      {R"({"music":null})", "invalid type: null, expected f32"},
      {R"({"music":0.5,"music":0.5})", "duplicate field `music`"},
      {R"({"wide":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {"true", "invalid type: boolean `true`, expected struct Orvalde"},
      {"null", "invalid type: null, expected struct Orvalde"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto o = gamecfg::ORVALDE_SETTINGS.from_json(*v);
    if (!c.error) {
      EXPECT_TRUE(o) << c.json << ": " << o.error().text();
    } else {
      ASSERT_FALSE(o) << c.json;
      EXPECT_TRUE(o.error().text().starts_with(c.error)) << c.json << ": " << o.error().text();
    }
  }
  // The array form: the 45 fields in table order, and not one more.
  json::Value full = *json::parse(kDefaultsJson);
  json::Value as_array;
  as_array.kind = json::Kind::Array;
  for (auto& [k, val] : full.members) as_array.items.push_back(val);
  auto ok = gamecfg::ORVALDE_SETTINGS.from_json(as_array);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, Orvalde{});
  as_array.items.push_back(json::Value::bool_value(true));
  auto extra = gamecfg::ORVALDE_SETTINGS.from_json(as_array);
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error().text(), "trailing characters");

  // Clamped when saved, never refused.
  Orvalde o = gamecfg::normalize_orvalde(from_json(R"({"fpsCap":9,"music":2.5,"wide":-3})"));
  EXPECT_EQ(o.fpsCap, 4);
  EXPECT_EQ(o.music, 1.0f);
  EXPECT_EQ(o.wide, 0);
}

}  // namespace
