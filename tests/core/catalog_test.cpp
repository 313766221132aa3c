/*
 * Tests the game catalog: exact id lookup, how install folders are resolved, server URLs by region
 * and feed URLs by region and override variables. Each test runs with HOME set to a temp
 * directory, the XDG and feed variables cleared and the feed region set to "direct", since these
 * tests change that region. settings() rewrites the settings file under that HOME, and later
 * lookups see it.
 */
#include "core/catalog.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "core/settings.h"
#include "tests/core/env_guard.h"
#include "tests/support/test_support.h"

namespace {

using testing_support::EnvGuard;
using testing_support::TempDir;

struct CatalogTest : ::testing::Test {
  TempDir home;
  EnvGuard env;
  void SetUp() override {
    // HOME decides where both the default install folders and the settings file are found.
    env.set("HOME", home.path().string());
    env.unset("XDG_CONFIG_HOME");
    env.unset("XDG_DATA_HOME");
    for (const char* v : {"QX_LAUNCHER_FEED", "QX_LAUNCHER_FEED_ORVALDE", "QX_LAUNCHER_FEED_ORVALDE_TEST"})
      env.unset(v);
    core::set_feed_region("direct");
  }
  void settings(const std::string& json) {
    testing_support::write_file(home / ".config/com.tarvessin.launcher/settings.json", json);
  }
  std::string dir_of(std::string_view id) {
    auto game = core::find_game_dir(id);
    // Checks that the lookup returned the asked-for entry; the result is dereferenced without
    // checking that it succeeded.
    EXPECT_EQ(game->entry->id, id);
    return game->dir.string();
  }
};

TEST_F(CatalogTest, FindGameIsExact) {
  EXPECT_EQ((*core::find_game("orvalde-test"))->slug, "vennmarch-test");
  // Case, trailing space, the empty id and an underscore for the hyphen all count as unknown.
  for (std::string id : {"Glimmerdale", "glimmerdale ", "", "orvalde_test"}) {
    EXPECT_EQ(core::find_game(id).error().text(), "unknown game: " + id);
    EXPECT_EQ(core::find_game_dir(id).error().text(), "unknown game: " + id);
  }
}

TEST_F(CatalogTest, InstallDirs) {
  std::string local = (home / ".local/share").string();
  EXPECT_EQ(dir_of("glimmerdale"), local + "/Tarvessin Glimmerdale");
  // Empty strings, in installDir or in an installDirs entry, fall back to the default folder.
  settings(R"({"installDir":"","installDirs":{"glimmerdale":"/elsewhere","orvalde":""}})");
  EXPECT_EQ(dir_of("glimmerdale"), local + "/Tarvessin Glimmerdale");
  EXPECT_EQ(dir_of("orvalde"), local + "/Tarvessin Vennmarch");
  settings(R"({"installDir":null,"installDirs":{"orvalde-test":"/abs/ dir "}})");
  EXPECT_EQ(dir_of("glimmerdale"), local + "/Tarvessin Glimmerdale");
  EXPECT_EQ(dir_of("orvalde-test"), "/abs/ dir ");  // unchanged: not trimmed
  settings(R"({"installDirs":{"orvalde-test":"rel/ dir "}})");
  EXPECT_EQ(core::install_dir(**core::find_game("orvalde-test")).error().text(),
            "the install folder of Tarvessin Vennmarch Test is not an absolute path: rel/ dir ");
  // installDir moves only glimmerdale; orvalde takes its own installDirs entry and orvalde-test
  // keeps the default.
  settings(R"({"installDir":"/games/g","installDirs":{"orvalde":"/games/o"}})");
  EXPECT_EQ(dir_of("glimmerdale"), "/games/g");
  EXPECT_EQ(dir_of("orvalde"), "/games/o");
  EXPECT_EQ(dir_of("orvalde-test"), local + "/Tarvessin Vennmarch Test");

  env.set("XDG_DATA_HOME", "/xdg/data");
  EXPECT_EQ(dir_of("orvalde-test"), "/xdg/data/Tarvessin Vennmarch Test");
  // A relative XDG_DATA_HOME is ignored, and the path falls back to HOME.
  env.set("XDG_DATA_HOME", "relative/ignored");
  EXPECT_EQ(dir_of("orvalde-test"), local + "/Tarvessin Vennmarch Test");
  env.unset("XDG_DATA_HOME");
  env.unset("HOME");
  // With neither variable set, no default folder exists.
  EXPECT_EQ(core::default_install_dir("x").error().text(), "unknown path");
}

// Region matching is case-sensitive: "MSK" and "Msk" get the site origin.
TEST_F(CatalogTest, ServerUrls) {
  const auto& cat = core::game_catalog();
  struct Case {
    int row;
    std::string region, url;
  } cases[] = {
      {0, "direct", build_config::SITE_ORIGIN},
      {0, "msk", build_config::MIRROR_ORIGIN},
      {0, "MSK", build_config::SITE_ORIGIN},
      {0, "other", build_config::SITE_ORIGIN},
      {1, "msk", build_config::ORVALDE_MIRROR_ORIGIN},
      {1, "Msk", build_config::ORVALDE_SITE_ORIGIN},
      {1, "direct", build_config::ORVALDE_SITE_ORIGIN},
      {2, "msk", build_config::MIRROR_ORIGIN},
  };
  for (const auto& c : cases) EXPECT_EQ(core::server_url(cat[c.row], c.region), c.url) << c.row << c.region;
}

TEST_F(CatalogTest, FeedUrls) {
  const auto& cat = core::game_catalog();
  std::string site = build_config::SITE_ORIGIN, mirror = build_config::MIRROR_ORIGIN;
  EXPECT_EQ(core::feed_url(cat[0]), site + "/downloads/game/");
  core::set_feed_region("msk");
  EXPECT_EQ(core::feed_url(cat[1]), mirror + "/downloads/vennmarch/");  // not the game's own mirror
  EXPECT_EQ(core::feed_url(cat[2]), mirror + "/downloads/vennmarch-test/");
  core::set_feed_region("MSK");
  EXPECT_EQ(core::feed_url(cat[1]), site + "/downloads/vennmarch/");

  EXPECT_EQ(core::feed_env_var(cat[2]), "QX_LAUNCHER_FEED_ORVALDE_TEST");
  env.set("QX_LAUNCHER_FEED", "http://127.0.0.1:1/f/");
  EXPECT_EQ(core::feed_url(cat[0]), "http://127.0.0.1:1/f/");
  env.set("QX_LAUNCHER_FEED", "http://127.0.0.1:1/f");
  EXPECT_EQ(core::feed_url(cat[0]), "http://127.0.0.1:1/f/");
  env.set("QX_LAUNCHER_FEED", "");
  // A trailing slash is added when missing, so an empty override becomes "/".
  EXPECT_EQ(core::feed_url(cat[0]), "/");
  env.set("QX_LAUNCHER_FEED_ORVALDE", " x ");
  // Override values are not trimmed.
  EXPECT_EQ(core::feed_url(cat[1]), " x /");
  env.set("QX_LAUNCHER_FEED_ORVALDE", "bad\xff");  // not valid UTF-8: counts as unset
  EXPECT_EQ(core::feed_url(cat[1]), site + "/downloads/vennmarch/");
  EXPECT_EQ(core::feed_url(cat[2]),
            site + "/downloads/vennmarch-test/");  // the first variable is its own game's only
}

}  // namespace
