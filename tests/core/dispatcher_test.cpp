/*
 * Tests the command dispatcher. Command names must match exactly. Bad arguments give "error:"
 * texts that name both the argument and the command. Commands registered as Task run on another
 * thread and answer once per call. Most cases go through DispatchFixture, whose call waits for the
 * answer.
 */
#include <gtest/gtest.h>

#include "core/commands.h"
#include "tests/core/fake_app.h"

namespace {

using testing_support::DispatchFixture;

TEST(Dispatcher, NamesMatchExactly) {
  DispatchFixture f;
  // Case, a trailing space or newline, a prefix and added characters each make the name unknown.
  for (std::string name : {"Settings_get", "settings_get ", "settings_ge", "settings", "", "game_cancel2",
                           "self_update_checkX", "settings_get\n"})
    EXPECT_EQ(f.call(name), "not found") << name;
  EXPECT_NE(f.call("settings_get"), "not found");
}

TEST(Dispatcher, ArgumentTexts) {
  DispatchFixture f;
  struct Case {
    std::string name, args, answer;
  } cases[] = {
      {"disk_free", "{}",
       "error:invalid args `dir` for command `disk_free`: command disk_free missing required key dir"},
      {"disk_free", R"({"dir":null})",
       "error:invalid args `dir` for command `disk_free`: invalid type: null, expected a string"},
      {"disk_free", R"({"dir":5})",
       "error:invalid args `dir` for command `disk_free`: invalid type: integer `5`, expected a string"},
      {"disk_free", "[]",
       "error:invalid args `dir` for command `disk_free`: command disk_free missing required key dir"},
      {"settings_set", R"({"settings":{"hideOnPlay":"true"}})",
       "error:invalid args `settings` for command `settings_set`: invalid type: string \"true\", expected a "
       "boolean"},
      {"settings_set", R"({"settings":7})",
       "error:invalid args `settings` for command `settings_set`: invalid type: integer `7`, expected struct "
       "Settings"},
      {"game_open_dir", R"({"game":"Glimmerdale"})", "error:unknown game: Glimmerdale"},
      {"game_open_dir", R"({"game":"glimmerdale ","other":1})", "error:unknown game: glimmerdale "},
  };
  for (const auto& c : cases) EXPECT_EQ(f.call(c.name, c.args), c.answer) << c.name << " " << c.args;
  // A nullopt payload stands for a bytes payload, which has no keys at all.
  EXPECT_EQ(
      f.call_payload("disk_free", std::nullopt),
      "error:invalid args `dir` for command `disk_free`: command disk_free expected a value for key dir but "
      "the IPC call used a bytes payload");
}

TEST(Dispatcher, TaskCommandsAnswerOnAnotherThreadOnce) {
  core::Shared shared;
  core::Pending pending;
  testing_support::FakeApp app;
  core::TaskRunner tasks;
  core::Dispatcher d(core::CommandContext{shared, pending, app, tasks});
  auto main_thread = std::this_thread::get_id();
  std::atomic<int> answers{0};
  std::atomic<bool> other_thread{false};
  d.add("game_status", core::Runs::Task, [&](core::CommandContext&, const core::Call&) -> core::Answer {
    other_thread = std::this_thread::get_id() != main_thread;
    return std::string("1");
  });
  // invoke_handler returns true once the command is found; the answer arrives later through the
  // callback.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(d.invoke_handler(core::Call{"game_status", json::Value{}, [&](core::Answer) { ++answers; }}));
  // The handlers run on the TaskRunner, so it must go idle before the counts are read.
  tasks.wait_idle();
  EXPECT_EQ(answers, 2);
  EXPECT_TRUE(other_thread);
  // A command of the table without a registered body is not answered by the dispatcher.
  EXPECT_FALSE(d.invoke_handler(core::Call{"game_update", json::Value{}, [](core::Answer) {}}));
}

}  // namespace
