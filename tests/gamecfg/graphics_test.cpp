/*
 * Tests reading and saving the first game's graphics settings. read_graphics turns the [screen]
 * section of a folder's settings.cfg into a Graphics value, with clamps and defaults.
 * save_graphics writes a Graphics back into settings.cfg and brings the [rendering] lines of
 * override.cfg in line with the driver and render-thread choices. GRAPHICS_SETTINGS converts
 * Graphics to and from JSON command arguments. Saving keeps lines it does not own and refuses to
 * overwrite a file that is not UTF-8 text.
 */
#include "gamecfg/graphics.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using gamecfg::Graphics;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// kDefaultsJson is a default Graphics in to_json's field order. kDefaultsFile is what a save of
// the defaults writes into an empty folder: the header, one blank line, then every key in save
// order, with edition=1 right after mode and the driver quoted.
constexpr const char* kDefaultsJson =
    R"({"mode":1,"vsync":true,"maxFps":0,"renderScale":1.0,"msaa":2,"fxaa":false,"shadows":3,)"
    R"("far":1000.0,"effects":3,"cel":0,"driver":"auto","renderThread":true})";

constexpr const char* kDefaultsFile =
    "[screen]\n\nmode=1\nedition=1\nvsync=true\nmax_fps=0\nrender_scale=1.0\nmsaa=2\nfxaa=false\n"
    "shadows=3\nfar=1000.0\neffects=3\ncel=0\ndriver=\"auto\"\nrender_thread=true\n";

// The temporary folder lives until the function returns, which is after read_graphics has finished
// with it.
Graphics read_stored(const std::string& screen_lines) {
  TempDir dir;
  write_file(dir / "settings.cfg", "[screen]\n" + screen_lines);
  return gamecfg::read_graphics(dir.path());
}

// Failures are EXPECTs rather than ASSERTs, so a bad fixture is reported and the test continues
// with a default Graphics.
Graphics from_json(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v);
  auto g = gamecfg::GRAPHICS_SETTINGS.from_json(*v);
  EXPECT_TRUE(g) << g.error().text();
  return g.value_or(Graphics{});
}

// Reading a folder that does not exist gives the defaults and must not create any part of the
// path.
TEST(Graphics, NoFolderGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  fs::path folder = dir / "godot" / "app_userdata" / "tarvezzin";
  EXPECT_EQ(gamecfg::GRAPHICS_SETTINGS.to_json(gamecfg::read_graphics(folder)), kDefaultsJson);
  EXPECT_FALSE(fs::exists(dir / "godot"));
}

// Numbers are read from any number text, then truncated and clamped: max_fps -5 gives 0, 2.9 gives
// 2, and a huge value gives the int32 maximum. Quoted or commented text is not a number and gives
// the default. render_scale stays within 0.5 to 1.0, and far is raised to at least 100. An
// infinite far and a NaN or unreadable render_scale fall back to their defaults. Booleans need the
// exact lowercase word. Driver names are case-sensitive, and an unknown or empty name becomes
// "auto".
TEST(Graphics, StoredValuesAreReadAndClamped) {
  struct Case {
    const char* lines;
    // Exactly one of the four member pointers is set in each row, and the loop picks its check by
    // which one it is.
    std::string Graphics::*text = nullptr;
    std::int32_t Graphics::*i = nullptr;
    float Graphics::*f = nullptr;
    bool Graphics::*b = nullptr;
    // want holds integer, float and boolean expectations alike; for a boolean, any nonzero value
    // means true.
    double want;
    std::string want_text = {};
  } cases[] = {
      {"max_fps=-5\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 0},
      {"max_fps=99999999999\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 2147483647},
      {"max_fps=2.9\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 2},
      {"max_fps=1e1\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 10},
      {"max_fps=nan\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 0},
      {"max_fps=\"60\"\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 0},
      {"max_fps=60 ; cap\n", nullptr, &Graphics::maxFps, nullptr, nullptr, 0},
      {"msaa=inf\n", nullptr, &Graphics::msaa, nullptr, nullptr, 3},
      {"shadows=9\n", nullptr, &Graphics::shadows, nullptr, nullptr, 4},
      {"cel=-1\n", nullptr, &Graphics::cel, nullptr, nullptr, 0},
      {"render_scale=0.75\n", nullptr, nullptr, &Graphics::renderScale, nullptr, 0.75},
      {"render_scale=2\n", nullptr, nullptr, &Graphics::renderScale, nullptr, 1.0},
      {"render_scale=0.1\n", nullptr, nullptr, &Graphics::renderScale, nullptr, 0.5},
      {"render_scale=nan\n", nullptr, nullptr, &Graphics::renderScale, nullptr, 1.0},
      {"render_scale=abc\n", nullptr, nullptr, &Graphics::renderScale, nullptr, 1.0},
      {"far=350\n", nullptr, nullptr, &Graphics::far, nullptr, 350.0},
      {"far=50\n", nullptr, nullptr, &Graphics::far, nullptr, 100.0},
      {"far=1e39\n", nullptr, nullptr, &Graphics::far, nullptr, 1000.0},
      {"far=-inf\n", nullptr, nullptr, &Graphics::far, nullptr, 1000.0},
      {"vsync=False\n", nullptr, nullptr, nullptr, &Graphics::vsync, 1},
      {"vsync=false\n", nullptr, nullptr, nullptr, &Graphics::vsync, 0},
      {"fxaa=TRUE\n", nullptr, nullptr, nullptr, &Graphics::fxaa, 0},
      {"fxaa=true\n", nullptr, nullptr, nullptr, &Graphics::fxaa, 1},
      {"render_thread=0\n", nullptr, nullptr, nullptr, &Graphics::renderThread, 1},
      {"render_thread = false\n", nullptr, nullptr, nullptr, &Graphics::renderThread, 0},
      {"driver=d3d12\n", &Graphics::driver, nullptr, nullptr, nullptr, 0, "d3d12"},
      {"driver=\"opengl3\"\n", &Graphics::driver, nullptr, nullptr, nullptr, 0, "opengl3"},
      {"driver=\"Vulkan\"\n", &Graphics::driver, nullptr, nullptr, nullptr, 0, "auto"},
      {"driver=\"\"\n", &Graphics::driver, nullptr, nullptr, nullptr, 0, "auto"},
  };
  for (const Case& c : cases) {
    Graphics g = read_stored(c.lines);
    if (c.i) {
      EXPECT_EQ(g.*c.i, c.want) << c.lines;
    } else if (c.f) {
      // want is a double, so it is narrowed to float first to compare against the stored float
      // value.
      EXPECT_EQ(g.*c.f, static_cast<float>(c.want)) << c.lines;
    } else if (c.b) {
      EXPECT_EQ(g.*c.b, c.want != 0) << c.lines;
    } else {
      EXPECT_EQ(g.*c.text, c.want_text) << c.lines;
    }
  }
}

// A stored mode that truncates to 0 counts only when an edition line reads as a number of at least
// 1 (1, 2 or 1.5). Otherwise it reads as 1. A negative mode still becomes 0 and 7 becomes 2, and
// the order of the two lines does not matter.
TEST(Graphics, EditionDecidesWhetherModeZeroCounts) {
  struct Case {
    const char* lines;
    int mode;
  } cases[] = {
      {"mode=0\n", 1},
      {"mode=0\nedition=1\n", 0},
      {"mode=0\nedition=2\n", 0},
      {"mode=0\nedition=1.5\n", 0},
      {"mode=0\nedition=0\n", 1},
      {"mode=0\nedition=abc\n", 1},
      {"mode=0.5\n", 1},
      {"mode=0.5\nedition=1\n", 0},
      {"mode=-1\n", 0},
      {"mode=-1\nedition=0\n", 0},
      {"mode=2\n", 2},
      {"mode=7\nedition=1\n", 2},
      {"edition=1\nmode=0\n", 0},
      {"mode=0\nedition=\"1\"\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(read_stored(c.lines).mode, c.mode) << c.lines;
}

// Saving into a folder that does not yet exist creates the folder. Defaults need no override
// lines, so no override.cfg is written.
TEST(Graphics, SaveOfDefaultsWritesEveryKeyAndNoOverride) {
  TempDir dir;
  fs::path folder = dir / "a" / "b";
  ASSERT_TRUE(gamecfg::save_graphics(folder, Graphics{}));
  EXPECT_EQ(read_file(folder / "settings.cfg"), kDefaultsFile);
  EXPECT_FALSE(fs::exists(folder / "override.cfg"));
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_EQ(gamecfg::GRAPHICS_SETTINGS.to_json(gamecfg::read_graphics(folder)), kDefaultsJson);
}

TEST(Graphics, SaveClampsAndWritesFloatTexts) {
  TempDir dir;
  // Saving applies the same clamps as reading (0.3 gives 0.5, 9 gives 4, -4 gives 0, and an
  // infinite far gives 1000), and "Vulkan" with a capital letter becomes "auto".
  Graphics g = from_json(R"({"renderScale":0.3,"shadows":9,"far":1e39,"maxFps":-4,"driver":"Vulkan"})");
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), g));
  std::string text = read_file(dir / "settings.cfg");
  for (const char* line :
       {"\nrender_scale=0.5\n", "\nshadows=4\n", "\nfar=1000.0\n", "\nmax_fps=0\n", "\ndriver=\"auto\"\n"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
  // Floats are written in the shortest text that reads back to the same float, so 0.7f is written
  // as "0.7", and reading it gives exactly 0.7f.
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), from_json(R"({"renderScale":0.7,"far":123.456})")));
  text = read_file(dir / "settings.cfg");
  EXPECT_NE(text.find("\nrender_scale=0.7\n"), std::string::npos);
  EXPECT_NE(text.find("\nfar=123.456\n"), std::string::npos);
  EXPECT_EQ(gamecfg::read_graphics(dir.path()).renderScale, 0.7f);
}

TEST(Graphics, SaveKeepsForeignLinesAndTheEditionLine) {
  TempDir dir;
  write_file(dir / "settings.cfg",
             "; game settings\r\n"
             "[audio]\r\nvolume=0.3\r\n"
             "[screen]\r\n"
             "mode = 2   ; old\r\n"
             "edition=0\r\n"
             "custom_game_key=\"x\"\r\n"
             "; a comment\r\n"
             "mode=1\r\n"
             "\r\n"
             "[input]\r\nbinds=\"wasd\"");
  // The output uses LF line ends. Only the first mode line is replaced, losing its spaces and
  // comment. edition=0 and the second mode line stay, and missing keys go after the last non-blank
  // line of the section. A blank line now separates [audio] from [screen], and the final line
  // gains a line end.
  ASSERT_TRUE(
      gamecfg::save_graphics(dir.path(), from_json(R"({"mode":0,"fxaa":true,"renderThread":false})")));
  EXPECT_EQ(read_file(dir / "settings.cfg"),
            "; game settings\n"
            "[audio]\nvolume=0.3\n\n"
            "[screen]\n"
            "mode=0\n"
            "edition=0\n"
            "custom_game_key=\"x\"\n"
            "; a comment\n"
            "mode=1\n"
            "vsync=true\nmax_fps=0\nrender_scale=1.0\nmsaa=2\nfxaa=true\nshadows=3\nfar=1000.0\neffects=3\n"
            "cel=0\ndriver=\"auto\"\nrender_thread=false\n"
            "\n"
            "[input]\nbinds=\"wasd\"\n");
  // The edition mark 0 stays, so the saved windowed mode does not count.
  EXPECT_EQ(gamecfg::read_graphics(dir.path()).mode, 1);
  // With the render thread off, the two thread-model lines are written into a new [rendering]
  // section.
  EXPECT_EQ(read_file(dir / "override.cfg"),
            "[rendering]\n\ndriver/threads/thread_model=1\ndriver/threads/thread_model.template=1\n");
}

// A [screen] section missing from the file is appended after the last section, with a blank line
// before its header.
TEST(Graphics, SectionIsAppendedAfterOtherSections) {
  TempDir dir;
  write_file(dir / "settings.cfg", "[input]\nbinds=1\n");
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), Graphics{}));
  EXPECT_EQ(read_file(dir / "settings.cfg"), std::string("[input]\nbinds=1\n\n") + kDefaultsFile);
}

// Each save rewrites override.cfg from the settings. Vulkan drops the Direct3D 12 line, and with
// nothing left the file is removed rather than kept as a bare header. d3d11 writes the
// compatibility renderer lines together with the thread-model pair, even though the render thread
// is at its default of on.
TEST(Graphics, EverySaveBringsTheOverridesInLine) {
  TempDir dir;
  write_file(dir / "override.cfg",
             "[rendering]\nrendering_device/driver.windows=\"d3d12\"\n"
             "driver/threads/thread_model=1\n");
  // "auto" keeps the Direct3D 12 line; the render thread on removes the thread model.
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), Graphics{}));
  EXPECT_EQ(read_file(dir / "override.cfg"), "[rendering]\nrendering_device/driver.windows=\"d3d12\"\n");
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), from_json(R"({"driver":"vulkan"})")));
  EXPECT_FALSE(fs::exists(dir / "override.cfg"));
  ASSERT_TRUE(gamecfg::save_graphics(dir.path(), from_json(R"({"driver":"d3d11"})")));
  EXPECT_EQ(read_file(dir / "override.cfg"),
            "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\n"
            "gl_compatibility/driver.windows=\"opengl3_angle\"\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n");
}

// Both files are checked before either is written. With one of them unreadable, the save fails
// with that file's name in the message, the file keeps its bytes, and the other file is not
// created.
TEST(Graphics, UnreadableFilesAreNeverOverwritten) {
  for (const char* name : {"settings.cfg", "override.cfg"}) {
    TempDir dir;
    const std::string bad = "[screen]\nmode=0\nedition=1\nname=\xC3\x28\n";
    write_file(dir / name, bad);
    auto r = gamecfg::save_graphics(dir.path(), from_json(R"({"driver":"d3d11"})"));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(), (dir / name).string() + " is not UTF-8 text; it was left unchanged");
    EXPECT_EQ(read_file(dir / name), bad);
    // Neither file was written: the other one is still missing.
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), name);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
  // Reading ignores an unreadable settings.cfg entirely, so its mode=0 with edition=1 is not
  // applied and the defaults come back.
  TempDir dir;
  write_file(dir / "settings.cfg", "[screen]\nmode=0\nedition=1\nname=\xC3\x28\n");
  EXPECT_EQ(gamecfg::GRAPHICS_SETTINGS.to_json(gamecfg::read_graphics(dir.path())), kDefaultsJson);
}

// A regular file stands where a folder must be created, so the system's error text, with its
// number, is passed through to the caller.
TEST(Graphics, FailuresToWriteAreTheSystemsText) {
  TempDir dir;
  write_file(dir / "blocker", "");
  auto r = gamecfg::save_graphics(dir / "blocker" / "sub", Graphics{});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("(os error 20)"), std::string::npos) << r.error().text();
}

// Every object field is optional and unknown keys are ignored. An array fills fields by position
// and may be shorter, but one extra element gives "trailing characters". Integer fields refuse any
// float (1e0 is reported as 1.0) and any value out of range, and null is refused for every type.
TEST(Graphics, JsonArgumentReading) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"{}", nullptr},
      {R"({"mode":0,"unknown":[1,2],"far":5})", nullptr},
      {"[0,false,60,0.5,1,true,2,300,1,2,\"d3d11\",false]", nullptr},
      {"[2,false]", nullptr},
      {"[0,false,60,0.5,1,true,2,300,1,2,\"d3d11\",false,1]", "trailing characters"},
      {R"({"mode":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"mode":2.0})", "invalid type: floating point `2.0`, expected i32"},
      {R"({"mode":1e0})", "invalid type: floating point `1.0`, expected i32"},
      {R"({"maxFps":3000000000})", "invalid value: integer `3000000000`, expected i32"},
      {R"({"vsync":null})", "invalid type: null, expected a boolean"},
      {R"({"far":null})", "invalid type: null, expected f32"},
      {R"({"driver":1})", "invalid type: integer `1`, expected a string"},
      {"5", "invalid type: integer `5`, expected struct Graphics"},
      {"\"x\"", "invalid type: string \"x\", expected struct Graphics"},
  };
  for (const Case& c : cases) {
    auto v = json::parse(c.json);
    ASSERT_TRUE(v) << c.json;
    auto g = gamecfg::GRAPHICS_SETTINGS.from_json(*v);
    if (!c.error) {
      EXPECT_TRUE(g) << c.json << ": " << g.error().text();
    } else {
      ASSERT_FALSE(g) << c.json;
      EXPECT_TRUE(g.error().text().starts_with(c.error)) << c.json << ": " << g.error().text();
    }
  }
  // The array fills fields in the same order that to_json writes them, which the JSON below shows.
  Graphics g = from_json("[0,false,60,0.5,1,true,2,300,1,2,\"d3d11\",false]");
  EXPECT_EQ(gamecfg::GRAPHICS_SETTINGS.to_json(g),
            R"({"mode":0,"vsync":false,"maxFps":60,"renderScale":0.5,"msaa":1,"fxaa":true,"shadows":2,)"
            R"("far":300.0,"effects":1,"cel":2,"driver":"d3d11","renderThread":false})");
  // Read without clamps; a float argument is rounded to the nearest 32-bit float.
  g = from_json(R"({"mode":-7,"renderScale":0.7,"far":1e39})");
  EXPECT_EQ(g.mode, -7);
  EXPECT_EQ(g.renderScale, 0.7f);
  EXPECT_EQ(g.far, std::numeric_limits<float>::infinity());
  // A short array sets only its first fields, so msaa keeps its default of 2.
  EXPECT_EQ(from_json("[2,false]").msaa, 2);
}

}  // namespace
