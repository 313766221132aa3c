// The settings commands end to end, through the headless command driver in a temporary HOME.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::bin;
using testing_support::read_file;
using testing_support::run;
using testing_support::TempDir;
using testing_support::write_file;

// Runs the launcher-cmd binary with HOME set to the temporary folder and the XDG data and config
// variables removed, so every path the driver derives falls under that folder. The argument list
// is taken by value because the binary path is put in front of it.
testing_support::RunResult launcher_cmd(const TempDir& home, std::vector<std::string> args, int timeout_s = 120) {
  args.insert(args.begin(), bin("launcher-cmd").string());
  testing_support::RunOptions opts;
  opts.timeout_s = timeout_s;
  opts.env_set["HOME"] = home.path().string();
  opts.env_unset = {"XDG_DATA_HOME", "XDG_CONFIG_HOME"};
  return run(args, opts);
}

// Builds the per-game user data folder under HOME/.local/share; the driver reads and writes a
// game's settings.cfg and override.cfg there.
fs::path engine_dir(const TempDir& home, const char* name) {
  return home / ".local" / "share" / "godot" / "app_userdata" / name;
}

TEST(LauncherCmd, GraphicsSetThenGetRoundTrips) {
  TempDir home;
  const std::string g =
      R"({"mode":0,"vsync":false,"maxFps":144,"renderScale":0.7,"msaa":3,"fxaa":true,"shadows":1,)"
      R"("far":350.5,"effects":0,"cel":2,"driver":"opengl3","renderThread":true})";
  // Commands separated by "--" run in one invocation, and each prints one JSON line: the setter
  // replies {"ok":null} and the getter echoes exactly the object that was set.
  auto r = launcher_cmd(home, {"graphics_set", R"({"graphics":)" + g + "}", "--", "graphics_get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n{\"ok\":" + g + "}\n");
  // Driver opengl3 with renderThread true produces an override.cfg holding the compatibility
  // renderer line and the two thread-model lines.
  fs::path dir = engine_dir(home, "tarvezzin");
  EXPECT_EQ(read_file(dir / "override.cfg"),
            "[rendering]\n\nrenderer/rendering_method=\"gl_compatibility\"\ndriver/threads/thread_model=1\n"
            "driver/threads/thread_model.template=1\n");
}

TEST(LauncherCmd, GraphicsSetKeepsEveryForeignLine) {
  TempDir home;
  fs::path dir = engine_dir(home, "tarvezzin");
  write_file(dir / "settings.cfg",
             "; Glimmerdale settings\n[screen]\nmode=2\nresolution=\"1920x1080\"\n\n[audio]\nmaster=0.8\n"
             "[keys]\njump=\"space\"\n");
  // Only msaa is given, so every other graphics field takes its default; that is why mode goes
  // from 2 to 1 in the file.
  auto r = launcher_cmd(home, {"graphics_set", R"({"graphics":{"msaa":0}})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  // The comment, resolution and the [audio] and [keys] sections survive. The known rows are added
  // after resolution inside [screen], and a blank line is put before each later section header.
  EXPECT_EQ(read_file(dir / "settings.cfg"),
            "; Glimmerdale settings\n[screen]\nmode=1\nresolution=\"1920x1080\"\nedition=1\nvsync=true\n"
            "max_fps=0\nrender_scale=1.0\nmsaa=0\nfxaa=false\nshadows=3\nfar=1000.0\neffects=3\ncel=0\n"
            "driver=\"auto\"\nrender_thread=true\n\n[audio]\nmaster=0.8\n\n[keys]\njump=\"space\"\n");
  // The default driver "auto" needs no override, so no override file is created.
  EXPECT_FALSE(fs::exists(dir / "override.cfg"));
}

TEST(LauncherCmd, OrvaldeSetThenGetRoundTrips) {
  TempDir home;
  // The first get runs before any file exists and therefore shows the defaults.
  auto r = launcher_cmd(home, {"orvalde_get", "--", "orvalde_set",
                               R"({"settings":{"music":0.00005,"lang":"ar","classicMove":false,"fpsCap":9}})",
                               "--", "orvalde_get"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto lines = testing_support::lines(r.out);
  ASSERT_EQ(lines.size(), 3u) << r.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"ok":{"full":false,"wide":0,)")) << lines[0];
  EXPECT_EQ(lines[1], R"({"ok":null})");
  // fpsCap 9 comes back as 4, and music 0.00005 is printed as 5e-5: the setter clamps before
  // saving and the getter shows the stored form.
  for (const char* part :
       {R"("fpsCap":4,)", R"("music":5e-5,)", R"("classicMove":false,)", R"("lang":"ar",)"})
    EXPECT_NE(lines[2].find(part), std::string::npos) << part << " in " << lines[2];
  // Only the rows that differ from the defaults are written, and classicMove false brings layout=2
  // with it into [controls].
  EXPECT_EQ(
      read_file(engine_dir(home, "tarvessin-vennmarch") / "settings.cfg"),
      "[display]\n\nfps_cap=4\n\n[sound]\n\nmusic=5e-5\n\n[controls]\n\nclassic_move=false\nlayout=2\n\n"
      "[game]\n\nlang=\"ar\"\n");
}

TEST(LauncherCmd, GettersCreateNothing) {
  TempDir home;
  auto r =
      launcher_cmd(home, {"graphics_get", "--", "orvalde_get", "--", "orvalde_set", R"({"settings":{}})"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // A getter, and a setter whose empty settings object differs from nothing, must leave HOME
  // without even a folder.
  EXPECT_TRUE(fs::is_empty(home.path())) << "the home folder gained files";
}

// Something that is not a file where a settings file belongs: a FIFO (whose open would wait for a
// writer for good), a socket and devices. The getters show the defaults at once, the setters refuse
// and nothing is changed.
TEST(LauncherCmd, AFifoSocketOrDeviceAtASettingsFileNeverBlocks) {
  TempDir empty;
  // The replies from a HOME with no files at all are the reference the getters are compared
  // against below.
  auto defaults = launcher_cmd(empty, {"graphics_get", "--", "orvalde_get", "--", "settings_get"});
  ASSERT_EQ(defaults.exit_code, 0) << defaults.err;
  const auto default_lines = testing_support::lines(defaults.out);
  ASSERT_EQ(default_lines.size(), 3u);

  struct Target {
    const char* game;  // the engine folder's name; empty: the launcher's own settings file
    const char* file;
    const char* setter;
  } targets[] = {
      {"tarvezzin", "settings.cfg", "graphics_set"},
      {"tarvezzin", "override.cfg", "graphics_set"},
      {"tarvessin-vennmarch", "settings.cfg", "orvalde_set"},
      {"tarvessin-vennmarch", "override.cfg", "orvalde_set"},
      {"", "settings.json", "settings_set"},
  };
  // The two device kinds are placed as symlinks to /dev/null and /dev/zero.
  enum Kind { Fifo, Socket, NullDevice, ZeroDevice };
  for (const Target& t : targets) {
    for (Kind kind : {Fifo, Socket, NullDevice, ZeroDevice}) {
      SCOPED_TRACE(testing::Message() << t.game << "/" << t.file << " kind " << kind);
      // Each combination gets a fresh HOME, so files left by one case cannot affect the next.
      TempDir home;
      // An empty game name selects the launcher's own folder under .config instead of an engine
      // folder.
      const fs::path dir = *t.game ? engine_dir(home, t.game) : home / ".config/com.tarvessin.launcher";
      fs::create_directories(dir);
      const fs::path path = dir / t.file;
      int sock = -1;
      if (kind == Fifo) {
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
      }
      if (kind == Socket) {
        sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path has a fixed size, so a path that is too long must fail here rather than be cut
        // short; the copy includes the terminating NUL.
        ASSERT_LT(path.native().size(), sizeof addr.sun_path);
        std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      }
      if (kind == NullDevice) fs::create_symlink("/dev/null", path);
      if (kind == ZeroDevice) fs::create_symlink("/dev/zero", path);

      // Each setter is given a value that differs from its default, so it has to write. For the
      // engine setters, driver opengl3 also makes them write override.cfg, so the override targets
      // are reached too.
      const std::string set_args = std::string(t.setter) == "graphics_set" ? R"({"graphics":{"driver":"opengl3"}})"
                                   : std::string(t.setter) == "orvalde_set"
                                       ? R"({"settings":{"driver":"opengl3","music":0.5}})"
                                       : R"({"settings":{"region":"msk"}})";
      auto r = launcher_cmd(home, {"graphics_get", "--", "orvalde_get", "--", "settings_get", "--", t.setter, set_args},
                            20);
      // An exit code of 128 or more is reported as the driver having hung within the 20 s limit,
      // not as an ordinary failure.
      ASSERT_LT(r.exit_code, 128) << "the driver hung";
      const auto lines = testing_support::lines(r.out);
      ASSERT_EQ(lines.size(), 4u) << r.out << r.err;
      EXPECT_EQ(lines[0], default_lines[0]);
      EXPECT_EQ(lines[1], default_lines[1]);
      // The default install folders name the home folder.
      EXPECT_TRUE(lines[2].starts_with(default_lines[2].substr(0, default_lines[2].find("},{") + 3))) << lines[2];
      EXPECT_EQ(lines[3], "{\"error\":\"cannot write " + path.string() + ": not a regular file\"}");
      // Still there, as it was.
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0);
      // lstat does not follow links, so for the device cases the symlink itself is checked to be
      // still in place.
      EXPECT_EQ(kind == Fifo ? S_ISFIFO(st.st_mode) : kind == Socket ? S_ISSOCK(st.st_mode) : S_ISLNK(st.st_mode),
                true);
      // Apart from the target, no settings.cfg, no override.cfg and no name starting with a dot
      // may appear in the folder, so a refused write leaves no file beside it.
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_TRUE(e.path() == path || (e.path().filename() != "override.cfg" && e.path().filename() != "settings.cfg" &&
                                          !e.path().filename().string().starts_with(".")))
            << e.path();
      if (sock >= 0) ::close(sock);
    }
  }
}

}  // namespace
