/*
 * Unit tests of core::open_game_call. The call looks up a game id and, depending on the Claim,
 * checks and may set the shared flags job->running and playing. The fixture points XDG_CONFIG_HOME
 * and XDG_DATA_HOME into a temp home, so a game's folder resolves under home/.local/share. Each
 * case sets the flags by hand and opens a call inside its own scope. It checks the result, then
 * checks the flags again once the scope has ended.
 */
#include "core/game_call.h"

#include <gtest/gtest.h>

#include "tests/core/env_guard.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;

class GameCallTest : public ::testing::Test {
 protected:
  ts::TempDir home;
  ts::EnvGuard env;
  core::Shared shared;
  void SetUp() override {
    env.set("XDG_CONFIG_HOME", (home / ".config").string());
    env.set("XDG_DATA_HOME", (home / ".local/share").string());
  }
};

// The opening of each claim, with the flags as it finds them and the answer it gives.
TEST_F(GameCallTest, EachClaimTestsItsGuardAndItsGameInItsOwnOrder) {
  // The table shows each claim's order. Job looks up the id first, then refuses on playing before
  // running. Play tests running, then playing, then the id. Uninstall tests playing before the id.
  // None ignores both flags.
  struct Case {
    core::Claim claim;
    const char* id;
    bool running, playing;
    const char* error;  // nullptr: opened
  } cases[] = {
      {core::Claim::None, "glimmerdale", true, true, nullptr},
      {core::Claim::None, "nope", false, false, "unknown game: nope"},
      {core::Claim::Job, "nope", true, true, "unknown game: nope"},
      {core::Claim::Job, "orvalde", true, false, "busy"},
      {core::Claim::Job, "orvalde", true, true, "in-use: playing"},
      {core::Claim::Play, "nope", true, true, "busy"},
      {core::Claim::Play, "nope", false, true, "in-use: playing"},
      {core::Claim::Play, "nope", false, false, "unknown game: nope"},
      {core::Claim::Uninstall, "nope", false, true, "in-use: playing"},
      {core::Claim::Uninstall, "nope", false, false, "unknown game: nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + std::to_string(static_cast<int>(c.claim)));
    // The flags are set directly before every case, so no case depends on the one before it.
    shared.job->running = c.running;
    *shared.playing = c.playing;
    {
      auto opened = core::open_game_call(shared, c.id, c.claim);
      if (c.error) {
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().text(), c.error);
      } else {
        ASSERT_TRUE(opened) << opened.error().text();
        EXPECT_EQ(opened->game.dir, home / ".local/share/Tarvessin Glimmerdale");
        // Claim::None holds no flag, so the returned claim member tests false.
        EXPECT_FALSE(opened->claim);
      }
    }
    // A refusal leaves the flags as they were, also one that had claimed before it failed.
    EXPECT_EQ(shared.job->running.load(), c.running);
    EXPECT_EQ(shared.playing->load(), c.playing);
  }
}

// For each claiming kind, the flag it sets stays set while the returned call lives. Job and
// Uninstall set job->running, and Play sets playing.
TEST_F(GameCallTest, TheClaimedFlagIsHeldUntilTheCallEnds) {
  struct Case {
    core::Claim claim;
    bool running, playing;  // what the claim sets
  } cases[] = {
      {core::Claim::Job, true, false},
      {core::Claim::Play, false, true},
      {core::Claim::Uninstall, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.claim));
    {
      auto opened = core::open_game_call(shared, "orvalde", c.claim);
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_EQ(opened->game.entry->id, "orvalde");
      EXPECT_TRUE(opened->claim);
      EXPECT_EQ(shared.job->running.load(), c.running);
      EXPECT_EQ(shared.playing->load(), c.playing);
    }
    // Once the scope ends both flags are clear again, so the next case starts from false and
    // false.
    EXPECT_FALSE(shared.job->running.load());
    EXPECT_FALSE(shared.playing->load());
  }
}

}  // namespace
