// The four settings commands through the real dispatcher, in this process.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>

#include "core/dispatcher.h"
#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Points the data folder at a temporary HOME for one test and restores the environment afterwards.
class Env {
 public:
  // HOME points at the temporary folder, and both XDG variables are unset so the commands fall
  // back to folders under HOME, the layout that engine_dir builds.
  Env() {
    guard_.set("HOME", home.path().string());
    guard_.unset("XDG_DATA_HOME");
    guard_.unset("XDG_CONFIG_HOME");
  }
  // This path matches what the commands use only while XDG_DATA_HOME is unset or relative, as
  // DataHomeDecidesTheFolders shows.
  fs::path engine_dir(const char* name) const {
    return home.path() / ".local" / "share" / "godot" / "app_userdata" / name;
  }
  TempDir home;

 private:
  testing_support::EnvGuard guard_;  // after `home`: the environment is restored before it goes
};

struct Fixture : testing_support::DispatchFixture {
  // "ok:<json>" or "error:<text>"; every command here runs on this thread and answers at once.
  std::string call(const std::string& name, const std::string& args = "{}") {
    // If the reply callback never runs, answer stays empty. The EXPECT below then records the
    // failure, and "no answer" makes the caller's comparison fail as well.
    std::optional<std::string> answer;
    // The reply callback turns success into "ok:" plus the payload and failure into "error:" plus
    // the message, so a test compares one string.
    core::Call c{name, *json::parse(args, {.positions = false}),
                 [&](core::Answer a) { answer = a ? "ok:" + *a : "error:" + a.error(); }};
    // A false result means the dispatcher did not take the call at all, which is distinct from a
    // command answering with an error.
    EXPECT_TRUE(dispatcher.invoke_handler(std::move(c))) << name;
    EXPECT_TRUE(answer) << name << " did not answer before returning";
    return answer.value_or("no answer");
  }
};

// Setting the shared playing flag makes both setters answer "in-use: playing" before touching any
// file, while the getters keep working. Clearing the flag lets the same save through.
TEST(GamecfgCommands, SettersRefuseWhilePlayingAndTouchNothing) {
  Env env;
  Fixture f;
  fs::path glim = env.engine_dir("tarvezzin");
  fs::path orv = env.engine_dir("tarvessin-vennmarch");
  *f.shared.playing = true;
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":{}})"), "error:in-use: playing");
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"music":0.5}})"), "error:in-use: playing");
  // Even a save that would change nothing is refused.
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{}})"), "error:in-use: playing");
  // No folder was created under HOME, so the refusal came before any path was prepared.
  EXPECT_FALSE(fs::exists(env.home / ".local"));

  write_file(orv / "settings.cfg", "[sound]\nmusic=0.25\n");
  write_file(glim / "settings.cfg", "[screen]\nmsaa=1\n");
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"driver":"d3d11"}})"), "error:in-use: playing");
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":{"driver":"d3d11"}})"), "error:in-use: playing");
  // Both files still hold their exact bytes, and neither game folder gained an override.cfg.
  EXPECT_EQ(read_file(orv / "settings.cfg"), "[sound]\nmusic=0.25\n");
  EXPECT_EQ(read_file(glim / "settings.cfg"), "[screen]\nmsaa=1\n");
  EXPECT_FALSE(fs::exists(orv / "override.cfg"));
  EXPECT_FALSE(fs::exists(glim / "override.cfg"));

  // The getters answer as usual.
  EXPECT_NE(f.call("graphics_get").find("\"msaa\":1,"), std::string::npos);
  EXPECT_NE(f.call("orvalde_get").find("\"music\":0.25,"), std::string::npos);

  *f.shared.playing = false;
  // The existing music line is replaced in place, and the rest of the file is untouched.
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"music":0.5}})"), "ok:null");
  EXPECT_EQ(read_file(orv / "settings.cfg"), "[sound]\nmusic=0.5\n");
}

// These errors appear even while playing, so the arguments are checked before the playing flag.
// The text names the argument key and the command, followed by the decoder's own message.
TEST(GamecfgCommands, ArgumentsAreCheckedBeforeAnythingElse) {
  Env env;
  Fixture f;
  *f.shared.playing = true;
  EXPECT_EQ(
      f.call("graphics_set"),
      "error:invalid args `graphics` for command `graphics_set`: command graphics_set missing required key "
      "graphics");
  EXPECT_EQ(
      f.call("orvalde_set", R"({"graphics":{}})"),
      "error:invalid args `settings` for command `orvalde_set`: command orvalde_set missing required key "
      "settings");
  // Integer fields refuse any JSON float, including the whole value 2.0 in the next call.
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":{"mode":1.5}})"),
            "error:invalid args `graphics` for command `graphics_set`: invalid type: floating point `1.5`, "
            "expected i32");
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"wide":2.0}})"),
            "error:invalid args `settings` for command `orvalde_set`: invalid type: floating point `2.0`, "
            "expected i32");
  EXPECT_EQ(
      f.call("orvalde_set", R"({"settings":{"full":null}})"),
      "error:invalid args `settings` for command `orvalde_set`: invalid type: null, expected a boolean");
  // An array is read by position, so its first element is checked against a boolean field and
  // refused.
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":[1]})"),
            "error:invalid args `settings` for command `orvalde_set`: invalid type: integer `1`, expected a "
            "boolean");
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":"x"})"),
            "error:invalid args `graphics` for command `graphics_set`: invalid type: string \"x\", expected "
            "struct Graphics");
  // None of the bad calls created a folder.
  EXPECT_FALSE(fs::exists(env.home / ".local"));
}

// Removing HOME after Env is built leaves no base folder to derive, and every one of the four
// commands answers "unknown path".
TEST(GamecfgCommands, UnknownPathIsTheAnswerOfAllFour) {
  Env env;
  unsetenv("HOME");
  Fixture f;
  EXPECT_EQ(f.call("graphics_get"), "error:unknown path");
  EXPECT_EQ(f.call("orvalde_get"), "error:unknown path");
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":{}})"), "error:unknown path");
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"music":0.5}})"), "error:unknown path");
}

// An absolute XDG_DATA_HOME replaces the share folder under HOME for both games. A new section is
// written as its header, one blank line and then the key.
TEST(GamecfgCommands, DataHomeDecidesTheFolders) {
  Env env;
  TempDir data;
  setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  Fixture f;
  EXPECT_EQ(f.call("graphics_set", R"({"graphics":{"cel":2}})"), "ok:null");
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"glow":true}})"), "ok:null");
  // Only existence is checked for the first game's file, because its content is the whole defaults
  // block.
  EXPECT_TRUE(fs::exists(data / "godot" / "app_userdata" / "tarvezzin" / "settings.cfg"));
  EXPECT_EQ(read_file(data / "godot" / "app_userdata" / "tarvessin-vennmarch" / "settings.cfg"),
            "[display]\n\nglow=true\n");
  EXPECT_FALSE(fs::exists(env.home / ".local"));
  // A relative XDG_DATA_HOME does not count: the folder under HOME is used.
  setenv("XDG_DATA_HOME", "relative/data", 1);
  EXPECT_EQ(f.call("orvalde_set", R"({"settings":{"glow":true}})"), "ok:null");
  EXPECT_EQ(read_file(env.engine_dir("tarvessin-vennmarch") / "settings.cfg"), "[display]\n\nglow=true\n");
}

// The files the launcher writes whole, each through the setter that writes it.
struct WholeFile {
  const char* name;
  fs::path (*path)(const Env&);
  const char* command;
  const char* args;
  const char* before;  // a content that the command changes
};

// Each argument text is chosen so that the command's output differs from the row's before content,
// which the tests confirm with EXPECT_NE.
const WholeFile kWholeFiles[] = {
    {"settings.json", [](const Env& e) { return e.home / ".config/com.tarvessin.launcher/settings.json"; },
     "settings_set", R"({"settings":{}})", R"({"region":"msk"})"},
    {"first game's settings.cfg", [](const Env& e) { return e.engine_dir("tarvezzin") / "settings.cfg"; },
     "graphics_set", R"({"graphics":{"msaa":0}})", "[screen]\nmsaa=1\n"},
    {"first game's override.cfg", [](const Env& e) { return e.engine_dir("tarvezzin") / "override.cfg"; },
     "graphics_set", R"({"graphics":{"driver":"opengl3"}})", "[rendering]\nmine=1\n"},
    {"second game's settings.cfg",
     [](const Env& e) { return e.engine_dir("tarvessin-vennmarch") / "settings.cfg"; }, "orvalde_set",
     R"({"settings":{"music":0.5}})", "[sound]\nmusic=0.25\n"},
};

// The 07777 mask keeps the permission bits and drops the file-type bits. A failed stat records a
// test failure and leaves the zeroed mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs `body` once for each file, in a fresh home where the file holds its `before` content.
template <class Body>
void for_each_whole_file(Body body) {
  // A fresh Env and Fixture for each row keep files and the playing flag from one row out of the
  // next. SCOPED_TRACE tags each failure with the row's name.
  for (const WholeFile& w : kWholeFiles) {
    SCOPED_TRACE(w.name);
    Env env;
    Fixture f;
    const fs::path file = w.path(env);
    write_file(file, w.before);
    body(w, env, f, file);
  }
}

TEST(WholeFileWrites, KeepTheModeTheUserGaveTheFile) {
  for_each_whole_file([](const WholeFile& w, Env&, Fixture& f, const fs::path& file) {
    // The before content is written again on each pass so that the setter always has something to
    // change before its mode is checked.
    for (unsigned mode : {0600u, 0640u, 0664u}) {
      write_file(file, w.before);
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      EXPECT_EQ(f.call(w.command, w.args), "ok:null");
      EXPECT_NE(read_file(file), w.before);
      EXPECT_EQ(mode_of(file), mode);
    }
  });
}

// The file is an absolute link to current.cfg, and current.cfg is a relative link to real.cfg,
// which is resolved against its own folder. The write must reach real.cfg through both links, keep
// its 0640 mode, and leave both links in place.
TEST(WholeFileWrites, FollowALinkAndReplaceItsTarget) {
  for_each_whole_file([](const WholeFile& w, Env& env, Fixture& f, const fs::path& file) {
    // A link to a link to the real file, in another folder, by relative and absolute names.
    const fs::path real = env.home / "dotfiles/game/real.cfg";
    write_file(real, w.before);
    ::chmod(real.c_str(), 0640);
    fs::remove(file);
    fs::create_symlink("real.cfg", env.home / "dotfiles/game/current.cfg");
    fs::create_symlink(env.home / "dotfiles/game/current.cfg", file);
    EXPECT_EQ(f.call(w.command, w.args), "ok:null");
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(fs::is_symlink(env.home / "dotfiles/game/current.cfg"));
    EXPECT_NE(read_file(real), w.before);
    EXPECT_EQ(mode_of(real), 0640u);
    // Nothing was left beside the link or the target.
    for (const fs::path& dir : {file.parent_path(), real.parent_path()})
      for (const auto& e : fs::directory_iterator(dir))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
  });
}

// Without write permission, the setter answers with the system's permission error, and both the
// content and the mode are left as they were.
TEST(WholeFileWrites, AReadOnlyFileIsNotWritten) {
  for_each_whole_file([](const WholeFile& w, Env&, Fixture& f, const fs::path& file) {
    for (unsigned mode : {0444u, 0400u, 0000u}) {
      ASSERT_EQ(::chmod(file.c_str(), mode), 0);
      EXPECT_EQ(f.call(w.command, w.args), "error:Permission denied (os error 13)");
      EXPECT_EQ(read_file(file), w.before);
      EXPECT_EQ(mode_of(file), mode);
    }
  });
}

// Files and a folder already sit at likely temporary names. Two saves must leave them as they were
// and add no other entries.
TEST(WholeFileWrites, TheTemporaryNameNeverMeetsAFileOfTheUsers) {
  for_each_whole_file([](const WholeFile& w, Env&, Fixture& f, const fs::path& file) {
    const std::string name = file.filename().string();
    const fs::path dir = file.parent_path();
    // Files and a folder at the names a temporary file would most likely take.
    write_file(dir / (name + ".tmp"), "user's own file");
    write_file(dir / ("." + name + ".tmp"), "user's hidden file");
    fs::create_directories(dir / (name + "~"));
    // The listing is sorted so that binary_search works and the final comparison does not depend
    // on directory order.
    std::vector<fs::path> before;
    for (const auto& e : fs::directory_iterator(dir)) before.push_back(e.path());
    std::sort(before.begin(), before.end());
    // The second save runs over the files written by the first, so a name reused from the first
    // run would also be caught.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(f.call(w.command, w.args), "ok:null");
    EXPECT_NE(read_file(file), w.before);
    EXPECT_EQ(read_file(dir / (name + ".tmp")), "user's own file");
    EXPECT_EQ(read_file(dir / ("." + name + ".tmp")), "user's hidden file");
    std::vector<fs::path> after;
    for (const auto& e : fs::directory_iterator(dir)) after.push_back(e.path());
    std::sort(after.begin(), after.end());
    // The first game's setter writes both of its files; nothing else appears.
    std::erase_if(after, [&](const fs::path& p) {
      // Only entries that were absent before and are named like one of the game's two files are
      // dropped. Any other new entry stays and breaks the equality below.
      return !std::binary_search(before.begin(), before.end(), p) &&
             (p.filename() == "settings.cfg" || p.filename() == "override.cfg");
    });
    EXPECT_EQ(after, before);
  });
}

}  // namespace
