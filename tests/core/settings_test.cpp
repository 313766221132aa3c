/*
 * Checks the settings file through settings_get and settings_set on a DispatchFixture, and
 * directly through load_settings and write_settings. With XDG_CONFIG_HOME unset the file lives
 * under HOME/.config, is written in one fixed pretty form with six keys in a fixed order, and any
 * text the strict reader rejects is read as the defaults. A set checks the catalog games' install
 * folders first and leaves the stored file byte for byte as it was when it fails.
 */
#include "core/settings.h"

#include <gtest/gtest.h>

#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::DispatchFixture;
using testing_support::EnvGuard;
using testing_support::TempDir;

// The exact bytes written for the defaults: two-space indent, fixed key order, no trailing
// newline.
constexpr std::string_view kDefaultFile =
    "{\n"
    "  \"installDir\": null,\n"
    "  \"installDirs\": {},\n"
    "  \"game\": \"glimmerdale\",\n"
    "  \"hideOnPlay\": true,\n"
    "  \"locale\": null,\n"
    "  \"region\": \"direct\"\n"
    "}";

struct SettingsTest : ::testing::Test {
  TempDir home;
  EnvGuard env;
  DispatchFixture f;
  std::filesystem::path file;
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
    file = home / ".config/com.tarvessin.launcher/settings.json";
  }
  std::string stored() { return testing_support::read_file(file); }
};

// Get ignores its argument and answers the settings with a map of each game's default folder,
// creating nothing; with HOME unset no path can be derived, so it fails.
TEST_F(SettingsTest, GetWithoutFileCreatesNothing) {
  std::string local = (home / ".local/share").string();
  EXPECT_EQ(f.call("settings_get", R"({"ignored":1})"),
            "ok:[{\"installDir\":null,\"installDirs\":{},\"game\":\"glimmerdale\",\"hideOnPlay\":true,"
            "\"locale\":null,"
            "\"region\":\"direct\"},{\"glimmerdale\":\"" +
                local + "/Tarvessin Glimmerdale\",\"orvalde\":\"" + local +
                "/Tarvessin Vennmarch\",\"orvalde-test\":\"" + local + "/Tarvessin Vennmarch Test\"}]");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
  env.unset("HOME");
  EXPECT_EQ(f.call("settings_get"), "error:unknown path");
}

TEST_F(SettingsTest, SetWritesTheExactPrettyForm) {
  EXPECT_EQ(f.call("settings_set", R"({"settings":{}})"), "ok:null");
  EXPECT_EQ(stored(), kDefaultFile);
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) EXPECT_EQ(e.path(), file);

  EXPECT_EQ(
      f.call("settings_set", R"({"settings":{"installDirs":{"orvalde":"/G\\\"o\"\u0001"},"region":"мск"}})"),
      "ok:null");
  EXPECT_EQ(
      stored(),
      "{\n  \"installDir\": null,\n  \"installDirs\": {\n    \"orvalde\": \"/G\\\\\\\"o\\\"\\u0001\"\n  "
      "},\n"
      "  \"game\": \"glimmerdale\",\n  \"hideOnPlay\": true,\n  \"locale\": null,\n  \"region\": \"мск\"\n}");

  // Array form: the missing trailing fields take their defaults.
  EXPECT_EQ(f.call("settings_set", R"({"settings":[null,{},"orvalde"]})"), "ok:null");
  auto s = core::load_settings();
  EXPECT_EQ(s.game, "orvalde");
  EXPECT_EQ(s.region, "direct");
  EXPECT_TRUE(s.hideOnPlay);
}

TEST_F(SettingsTest, BrokenFilesReadAsDefaults) {
  // Rejected: a wrong type, a null map, a duplicate key, a second value after the object, a
  // leading BOM, a seventh array element, a null folder, empty text, an unterminated object, and a
  // bare string.
  const char* broken[] = {
      R"({"hideOnPlay":"yes"})",
      R"({"installDirs":null})",
      R"({"region":"msk","region":"x"})",
      R"({"region":"msk"} {})",
      "\xEF\xBB\xBF{\"region\":\"msk\"}",
      R"([null,{},"g",true,null,"msk",7])",
      R"({"installDirs":{"a":null}})",
      "",
      "{\"region\":\"msk\"",
      R"("msk")",
  };
  for (const char* text : broken) {
    testing_support::write_file(file, text);
    auto s = core::load_settings();
    EXPECT_EQ(s.region, "direct") << text;
    // Writing the loaded settings back gives the default file, so nothing of the rejected text
    // survives.
    EXPECT_EQ(core::write_settings(s), kDefaultFile) << text;
  }
  // Accepted: unknown keys and keys differing in case are ignored, a six-element array is read
  // positionally, and surrounding whitespace is allowed.
  struct Good {
    const char* text;
    const char* region;
  } good[] = {
      {R"({"region":"msk"})", "msk"},
      {R"({"extra":[1,{"a":[]}],"region":"msk","Region":5})", "msk"},
      {R"([null,{},"g",true,null,"msk"])", "msk"},
      {"\t{\"region\":\"msk\"}\r\n", "msk"},
  };
  for (const auto& g : good) {
    testing_support::write_file(file, g.text);
    EXPECT_EQ(core::load_settings().region, g.region) << g.text;
  }
  // A folder in the file's place reads as the defaults too.
  std::filesystem::remove(file);
  std::filesystem::create_directory(file);
  EXPECT_EQ(core::load_settings().region, "direct");
}

// The catalog games' folders are stored only as absolute paths (or null, for the default); other
// keys of installDirs are kept as they are, since no game reads them.
TEST_F(SettingsTest, SetRefusesARelativeOrEmptyInstallFolder) {
  // A compact file is stored first, so the check after each refused set shows the file was not
  // rewritten.
  testing_support::write_file(file, R"({"region":"msk"})");
  struct Case {
    const char* settings;
    const char* answer;
  };
  // Only a leading "/" counts as absolute: a URL, a share path and " /g" are refused, and the
  // error names the game. The last case is the array form, whose first element is installDir.
  const Case cases[] = {
      {R"({"installDir":"games/g"})",
       "error:the install folder of Tarvessin Glimmerdale is not an absolute path: games/g"},
      {R"({"installDir":"https://evil.example/x"})",
       "error:the install folder of Tarvessin Glimmerdale is not an absolute path: https://evil.example/x"},
      {R"({"installDir":""})", "error:the install folder of Tarvessin Glimmerdale is empty"},
      {R"({"installDirs":{"orvalde":"smb://host/share"}})",
       "error:the install folder of Tarvessin Vennmarch is not an absolute path: smb://host/share"},
      {R"({"installDirs":{"orvalde-test":""}})",
       "error:the install folder of Tarvessin Vennmarch Test is empty"},
      {R"([" /g"])", "error:the install folder of Tarvessin Glimmerdale is not an absolute path:  /g"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(f.call("settings_set", std::string(R"({"settings":)") + c.settings + "}"), c.answer)
        << c.settings;
    EXPECT_EQ(stored(), R"({"region":"msk"})") << c.settings;
  }
  EXPECT_EQ(
      f.call(
          "settings_set",
          R"({"settings":{"installDir":"/g","installDirs":{"glimmerdale":"rel","old-game":"","orvalde":"/o"}}})"),
      "ok:null");
  // "old-game" is not a catalog game, so its empty folder is stored as it is.
  EXPECT_EQ(core::load_settings().installDirs.at("old-game"), "");
}

TEST_F(SettingsTest, SetFailuresAreReportedAndLeaveTheFile) {
  testing_support::write_file(file, R"({"region":"msk"})");
  // A folder in the file's place cannot be replaced by a file: the write fails and leaves it.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "kept");
  // A non-empty folder stands where the file goes, so replacing it fails with EISDIR; the folder
  // and its content survive, and no temporary file is left beside it.
  EXPECT_EQ(f.call("settings_set", R"({"settings":{}})"), "error:Is a directory (os error 21)");
  EXPECT_TRUE(std::filesystem::is_directory(file / "kept"));
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path(), file) << "left behind";
  // A file where the folder belongs.
  std::filesystem::remove_all(home / ".config");
  // A file where the config folder belongs makes the write fail with ENOTDIR.
  testing_support::write_file(home / ".config", "x");
  EXPECT_EQ(f.call("settings_set", R"({"settings":{}})"), "error:Not a directory (os error 20)");
}

}  // namespace
