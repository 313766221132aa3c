/*
 * Tests the override.cfg edits for both games. Text is parsed with parse_cfg_text, changed for a
 * driver name by apply_glimmerdale_overrides or apply_orvalde_overrides, and turned back into text
 * with render_cfg. finish_overrides then writes the result, or removes the file once nothing of
 * content remains. Only the Glimmerdale variant takes a render-thread flag; when that flag is
 * false, the thread-model lines are added even for drivers that would otherwise leave the file
 * empty.
 */
#include "gamecfg/overrides.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

using gamecfg::parse_cfg_text;
using gamecfg::render_cfg;
namespace fs = std::filesystem;

enum class Game { Glimmerdale, Orvalde };

// Parse, edit for the chosen game, render: passing the result back in chains one driver change
// after another.
std::string apply(Game game, std::string_view before, std::string_view driver, bool render_thread = true) {
  auto s = parse_cfg_text(before);
  if (game == Game::Glimmerdale) {
    gamecfg::apply_glimmerdale_overrides(s, driver, render_thread);
  } else {
    gamecfg::apply_orvalde_overrides(s, driver);
  }
  return render_cfg(s);
}

// What d3d11 produces on an empty file, for both games with the render thread on.
constexpr const char* kD3d11 =
    "[rendering]\n\n"
    "renderer/rendering_method=\"gl_compatibility\"\n"
    "gl_compatibility/driver.windows=\"opengl3_angle\"\n"
    "driver/threads/thread_model=1\n"
    "driver/threads/thread_model.template=1\n";

TEST(Overrides, EachDriverOnAnEmptyFile) {
  struct Case {
    const char* driver;
    const char* text;  // the same for both games on an empty file
  } cases[] = {
      {"auto", ""},
      {"vulkan", ""},
      {"d3d12", "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\n"},
      {"d3d11", kD3d11},
      {"opengl3",
       "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\ndriver/threads/thread_model=1\n"
       "driver/threads/thread_model.template=1\n"},
  };
  for (const Case& c : cases) {
    // A list that holds nothing renders as its lone blank line at most; content is what counts.
    for (Game g : {Game::Glimmerdale, Game::Orvalde}) {
      auto s = parse_cfg_text("");
      if (g == Game::Glimmerdale)
        gamecfg::apply_glimmerdale_overrides(s, c.driver, true);
      else
        gamecfg::apply_orvalde_overrides(s, c.driver);
      // auto and vulkan are checked with cfg_has_content instead of exact text, because an edited
      // list with no content may still render as a blank line.
      if (std::string_view(c.text).empty()) {
        EXPECT_FALSE(gamecfg::cfg_has_content(s)) << c.driver;
      } else {
        EXPECT_EQ(render_cfg(s), c.text) << c.driver;
      }
    }
  }
  // With the render thread off, Glimmerdale adds the two thread-model lines even for auto, and
  // after the d3d12 line.
  EXPECT_EQ(apply(Game::Glimmerdale, "", "auto", false),
            "[rendering]\n\ndriver/threads/thread_model=1\ndriver/threads/thread_model.template=1\n");
  EXPECT_EQ(apply(Game::Glimmerdale, "", "d3d12", false),
            "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n");
}

TEST(Overrides, DriverChangesInSequence) {
  for (Game g : {Game::Glimmerdale, Game::Orvalde}) {
    // Switching to d3d12 removes every line that d3d11 added. auto then keeps the d3d12 line as it
    // is, and vulkan removes it, leaving only the header and its blank line.
    std::string t = apply(g, "", "d3d11");
    t = apply(g, t, "d3d12");
    EXPECT_EQ(t, "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\n");
    t = apply(g, t, "auto");
    EXPECT_EQ(t, "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\n");
    t = apply(g, t, "vulkan");
    EXPECT_EQ(t, "[rendering]\n\n");
  }
}

TEST(Overrides, GamesDifferInTheOrderOfTheDriverKeys) {
  // The first game sets the Direct3D 12 line before it removes the compatibility driver; the
  // second removes first, so its new line lands after the first of the remaining blank lines.
  const char* before = "[rendering]\ngl_compatibility/driver.windows=\"opengl3_angle\"\n\n\n";
  EXPECT_EQ(apply(Game::Glimmerdale, before, "d3d12"),
            "[rendering]\nrendering_device/driver.windows=\"d3d12\"\n\n\n");
  EXPECT_EQ(apply(Game::Orvalde, before, "d3d12"),
            "[rendering]\n\nrendering_device/driver.windows=\"d3d12\"\n\n");
}

TEST(Overrides, ForeignLinesAndSecondSections) {
  const char* before =
      "; my overrides\n"
      "[display]\nwindow/size=1\n"
      "[rendering]\nrenderer/rendering_method=\"forward_plus\"\nother/setting=3\n"
      "[rendering]\nrenderer/rendering_method=\"mobile\"\n";
  // Only the first [rendering] section is edited. vulkan drops its forward_plus method line, while
  // the comment, [display] and the second section with mobile stay, and a blank line is put before
  // each later header.
  EXPECT_EQ(apply(Game::Orvalde, before, "vulkan"),
            "; my overrides\n[display]\nwindow/size=1\n\n[rendering]\nother/setting=3\n\n[rendering]\n");
  // opengl3 replaces the method line in place and appends the thread-model lines at the end of
  // that first section.
  EXPECT_EQ(apply(Game::Glimmerdale, before, "opengl3"),
            "; my overrides\n[display]\nwindow/size=1\n\n[rendering]\n"
            "renderer/rendering_method=\"gl_compatibility\"\nother/setting=3\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n\n[rendering]\nrenderer/rendering_method=\"mobile\"\n");
}

TEST(Overrides, FinishWritesOrDeletes) {
  testing_support::TempDir dir;
  fs::path file = dir / "override.cfg";
  // Nothing to hold and no file: nothing is created.
  auto s = parse_cfg_text("");
  gamecfg::apply_glimmerdale_overrides(s, "auto", true);
  // With nothing to write and no file present, finish_overrides still reports success.
  ASSERT_TRUE(gamecfg::finish_overrides(file, s));
  EXPECT_FALSE(fs::exists(file));

  s = parse_cfg_text("");
  gamecfg::apply_glimmerdale_overrides(s, "d3d11", true);
  ASSERT_TRUE(gamecfg::finish_overrides(file, s));
  EXPECT_EQ(testing_support::read_file(file), kD3d11);

  // Only a header and blank lines remain: the file goes.
  s = gamecfg::parse_cfg(file);
  gamecfg::apply_orvalde_overrides(s, "vulkan");
  ASSERT_TRUE(gamecfg::finish_overrides(file, s));
  EXPECT_FALSE(fs::exists(file));

  // A comment is content: the file stays, with the comment.
  testing_support::write_file(file, "; keep\n[rendering]\nrenderer/rendering_method=\"gl_compatibility\"\n");
  s = gamecfg::parse_cfg(file);
  gamecfg::apply_orvalde_overrides(s, "vulkan");
  ASSERT_TRUE(gamecfg::finish_overrides(file, s));
  EXPECT_EQ(testing_support::read_file(file), "; keep\n[rendering]\n");
}

}  // namespace
