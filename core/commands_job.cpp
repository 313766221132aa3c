// The job commands (game_update, game_cancel), the game start (game_play) and the uninstall.
#include <memory>

#include "base/json.h"
#include "build_config.h"
#include "core/catalog.h"
#include "core/commands.h"
#include "core/game_call.h"
#include "core/play.h"
#include "core/settings.h"
#include "engine/install.h"
#include "engine/progress.h"
#include "engine/uninstall.h"

namespace core {

namespace {

Answer game_update(CommandContext& ctx, const Call& call) {
  auto id = arg_string(call, "game");
  if (!id) return answer_error(id.error());
  auto repair = arg_bool(call, "repair");
  if (!repair) return answer_error(repair.error());
  auto opened = open_game_call(ctx.shared, *id, Claim::Job);
  if (!opened) return answer_error(opened.error().text());
  const GameDir& game = opened->game;
  // A stop request left over from before this job has no say in it.
  ctx.shared.job->cancel.store(false);
  set_feed_region(load_settings().region);

  AppHandle* app = &ctx.app;
  auto callback = std::make_shared<const engine::ProgressCallback>(engine::progress_callback(
      [app](std::string_view event, std::string payload) { app->emit(event, std::move(payload)); }));
  const std::string feed = feed_url(*game.entry);
  std::shared_ptr<const std::atomic<bool>> cancel(ctx.shared.job, &ctx.shared.job->cancel);
  auto version = engine::install_game(feed, game.dir, *repair, std::move(callback), std::move(cancel),
                                      ctx.shared.client, build_config::MANIFEST_PUBLIC_KEY);
  opened->claim->release();
  if (!version) return answer_error(version.error().text());
  return json::quote(*version);
}

Answer game_cancel(CommandContext& ctx, const Call&) {
  ctx.shared.job->cancel.store(true);
  return answer_null();
}

Answer game_uninstall(CommandContext& ctx, const Call& call) {
  auto id = arg_string(call, "game");
  if (!id) return answer_error(id.error());
  // The claim is held for the whole removal, so no job starts on a folder that is going away.
  auto opened = open_game_call(ctx.shared, *id, Claim::Uninstall);
  if (!opened) return answer_error(opened.error().text());
  if (auto r = engine::uninstall_game_files(opened->game.dir); !r) return answer_error(r.error().text());
  return answer_null();
}

}  // namespace

void register_job_commands(Dispatcher& d) {
  d.add("game_update", Runs::Task, game_update);
  d.add("game_cancel", Runs::Main, game_cancel);
  d.add("game_uninstall", Runs::Main, game_uninstall);
  d.add("game_play", Runs::Main, game_play);
}

}  // namespace core
