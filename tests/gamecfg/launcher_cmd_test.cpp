// The settings commands end to end, through the headless command driver in a temporary HOME.
#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bin;
using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

testing_support::RunResult launcher_cmd(const TempDir& home, std::vector<std::string> args) {
  args.insert(args.begin(), bin("launcher-cmd").string());
  testing_support::RunOptions opts;
  opts.env_set["HOME"] = home.path().string();
  opts.env_unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  return run(args, opts);
}

fs::path engine_dir(const TempDir& home, const char* name) {
  return home / ".local" / "share" / "godot" / "app_userdata" / name;
}

class LauncherCmd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(bin("launcher-cmd"))) GTEST_SKIP() << "launcher-cmd is not built in " << bin("").string();
  }
};

TEST_F(LauncherCmd, GraphicsSetThenGetRoundTrips) {
  TempDir home;
  const std::string g =
      R"({"mode":0,"vsync":false,"maxFps":144,"renderScale":0.7,"msaa":3,"fxaa":true,"shadows":1,)"
      R"("far":350.5,"effects":0,"cel":2,"driver":"opengl3","renderThread":true})";
  auto r = launcher_cmd(home, {"graphics_set", R"({"graphics":)" + g + "}", "--", "graphics_get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":" + g + "}\n");
  fs::path dir = engine_dir(home, "tarvezzin");
  EXPECT_EQ(read_file(dir / "override.cfg"),
            "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n");
}

TEST_F(LauncherCmd, GraphicsSetKeepsEveryForeignLine) {
  TempDir home;
  fs::path dir = engine_dir(home, "tarvezzin");
  write_file(dir / "settings.cfg",
             "; Glimmerdale settings\n[screen]\nmode=2\nresolution=\"1920x1080\"\n\n[audio]\nmaster=0.8\n"
             "[keys]\njump=\"space\"\n");
  auto r = launcher_cmd(home, {"graphics_set", R"({"graphics":{"msaa":0}})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_EQ(read_file(dir / "settings.cfg"),
            "; Glimmerdale settings\n[screen]\nmode=1\nresolution=\"1920x1080\"\nedition=1\nvsync=true\n"
            "max_fps=0\nrender_scale=1.0\nmsaa=0\nfxaa=false\nshadows=3\nfar=1000.0\neffects=3\ncel=0\n"
            "driver=\"auto\"\nrender_thread=true\n\n[audio]\nmaster=0.8\n\n[keys]\njump=\"space\"\n");
  EXPECT_FALSE(fs::exists(dir / "override.cfg"));
}

TEST_F(LauncherCmd, OrvaldeSetThenGetRoundTrips) {
  TempDir home;
  auto r = launcher_cmd(home, {"orvalde_get", "--", "orvalde_set",
                               R"({"settings":{"music":0.00005,"lang":"ar","classicMove":false,"fpsCap":9}})",
                               "--", "orvalde_get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = testing_support::lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"ok":{"full":false,"wide":0,)")) << lines[0];
  EXPECT_EQ(lines[1], R"({"ok":null})");
  for (const char* part :
       {R"("fpsCap":4,)", R"("music":5e-5,)", R"("classicMove":false,)", R"("lang":"ar",)"})
    EXPECT_NE(lines[2].find(part), std::string::npos) << part << " in " << lines[2];
  EXPECT_EQ(
      read_file(engine_dir(home, "tarvessin-vennmarch") / "settings.cfg"),
      "[display]\n\nfps_cap=4\n\n[sound]\n\nmusic=5e-5\n\n[controls]\n\nclassic_move=false\nlayout=2\n\n"
      "[game]\n\nlang=\"ar\"\n");
}

TEST_F(LauncherCmd, GettersCreateNothing) {
  TempDir home;
  auto r =
      launcher_cmd(home, {"graphics_get", "--", "orvalde_get", "--", "orvalde_set", R"({"settings":{}})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_empty(home.path())) << "the home folder gained files";
}

}  // namespace
