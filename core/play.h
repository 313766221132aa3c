#pragma once
// Starting an installed game and watching it until it exits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace core {

// The process `game_play` starts: no shell, the launcher's environment and standard streams.
struct GameProcess {
  std::filesystem::path program;  // what it is called: its argv[0] and the name in errors
  std::filesystem::path working_dir;
  std::vector<std::string> args;  // after the program's own name
  int program_fd = -1;            // when set, what is started, instead of `program` looked up
};

// The payload of "game://closed".
struct GameClosed {
  std::optional<std::int32_t> code;  // none when the wait or the exit status failed
  std::uint64_t seconds = 0;
};
std::string game_closed_json(const GameClosed& closed);

// The executable the installed state of `dir` names, when it is a regular file beneath `dir`,
// reached without a link in any component, and opened as the name it is (O_PATH): the game is
// started from that descriptor, never by its path looked up again. The path from "installed.json"
// must pass the manifest path rule first: the file is on disk and its content is not ours to trust.
struct GameExe {
  std::filesystem::path path;
  platform::Fd fd;
};
std::optional<GameExe> find_game_exe(const std::filesystem::path& dir);

void add_server_args(GameProcess& process, std::string_view a, std::string_view b, std::string_view c);

// Starts the process; the error is "{program}: {system error}".
base::Result<platform::ProcessId> start_game(const GameProcess& process);

// What the watcher is handed when the game starts.
struct Watch {
  platform::ProcessId pid = -1;
  std::shared_ptr<std::atomic<bool>> playing;
  AppHandle* app = nullptr;
  std::chrono::steady_clock::time_point started;
  bool hide = false;
};

// Waits for the game without limit, clears `playing`, shows the window again when it was hidden
// and sends "game://closed". Blocks; it runs on a thread of its own.
void watch_game(Watch watch);

// game_play {game}: main thread.
Answer game_play(CommandContext& ctx, const Call& call);

}  // namespace core
