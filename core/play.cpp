#include "core/play.h"

#include <exception>

#include "base/json_rows.h"
#include "core/catalog.h"
#include "core/game_call.h"
#include "core/idle.h"
#include "core/settings.h"
#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "platform/file_io.h"
#include "platform/game_folder.h"
#include "platform/process.h"

namespace core {

namespace {

constexpr json::Row<GameClosed> kGameClosedRows[] = {
    json::row<&GameClosed::code>("code"),
    json::row<&GameClosed::seconds>("seconds"),
};

}  // namespace

std::string game_closed_json(const GameClosed& closed) {
  return json::record_json<GameClosed>(closed, kGameClosedRows);
}

std::optional<GameExe> find_game_exe(const std::filesystem::path& dir) {
  auto folder = platform::GameFolder::open(dir);
  if (!folder) return std::nullopt;
  auto installed = engine::read_installed(*folder);
  if (!installed) return std::nullopt;
  auto exe = engine::open_installed_exe(*folder, installed->manifest);
  // A missing, unopenable or non-regular executable all give nullopt, which game_play reports as
  // "not-installed".
  if (!exe || exe->status.kind != platform::FileKind::Regular) return std::nullopt;
  return GameExe{engine::join_manifest_path(dir, installed->manifest.exe), std::move(exe->fd)};
}

void add_server_args(GameProcess& process, std::string_view a, std::string_view b, std::string_view c) {
  process.args.emplace_back(a);
  process.args.emplace_back(b);
  process.args.emplace_back(c);
}

base::Result<platform::ProcessId> start_game(const GameProcess& process) {
  // The working folder changes before the program is looked up, so a relative path would be
  // resolved against the wrong folder.
  std::error_code ec;
  std::filesystem::path program = std::filesystem::absolute(process.program, ec);
  if (ec) program = process.program;
  auto pid = platform::start_process({.program = program,
                                      .program_fd = process.program_fd,
                                      .args = process.args,
                                      .working_dir = process.working_dir});
  if (!pid) return base::fail(process.program.string() + ": " + base::os_error(pid.error()).text());
  return *pid;
}

void watch_game(Watch watch) {
  const std::optional<std::int32_t> code = platform::wait_process(watch.pid);
  watch.playing->store(false);
  if (watch.hide) watch.app->show_main_window();
  const auto elapsed = std::chrono::steady_clock::now() - watch.started;
  // A non-positive elapsed time gives 0; otherwise the seconds are truncated, so 90.7 s gives 90.
  GameClosed closed{code, elapsed.count() > 0
                              ? static_cast<std::uint64_t>(
                                    std::chrono::duration_cast<std::chrono::seconds>(elapsed).count())
                              : 0};
  watch.app->emit("game://closed", game_closed_json(closed));
}

Answer game_play(CommandContext& ctx, const Call& call) {
  auto id = arg_string(call, "game");
  if (!id) return answer_error(id.error());
  // `playing` is claimed together with the idle check and given back on every failure below.
  auto opened = open_game_call(ctx.shared, *id, Claim::Play);
  if (!opened) return answer_error(opened.error().text());
  const GameDir& game = opened->game;
  auto exe = find_game_exe(game.dir);
  if (!exe) return answer_error("not-installed");
  const Settings settings = load_settings();

  // The descriptor is borrowed with get(); exe keeps ownership of it through the start.
  GameProcess process{exe->path, game.dir, {}, exe->fd.get()};
  // A test server takes precedence over the region. With neither, or with region "direct", no
  // server arguments are added. With pass_server and region "msk", the args become "--",
  // "--server" and server_url's result.
  if (game.entry->test_server) {
    add_server_args(process, "--", "--server", *game.entry->test_server);
  } else if (game.entry->pass_server && settings.region != "direct") {
    add_server_args(process, "--", "--server", server_url(*game.entry, settings.region));
  }
  auto pid = start_game(process);
  if (!pid) return answer_error(pid.error().text());

  if (settings.hideOnPlay) ctx.app.hide_main_window();
  // The watcher gets its own shared pointer to playing, so the flag stays reachable after this
  // call returns.
  Watch watch{*pid, ctx.shared.playing, &ctx.app, std::chrono::steady_clock::now(), settings.hideOnPlay};
  if (!ctx.tasks.spawn([watch] { watch_game(watch); })) {
    // Nobody would ever clear `playing`: the game runs on unwatched, the launcher stays usable.
    opened->claim->release();
    if (settings.hideOnPlay) ctx.app.show_main_window();
    return answer_null();
  }
  // keep drops the claim without clearing playing, which leaves the clearing to the watcher.
  // Without it, the claim's destructor would clear playing as this function returns, while the
  // game still runs.
  opened->claim->keep();
  return answer_null();
}

}  // namespace core
