// game_status: what the page's main screen shows about one game. Only reads; takes no job flag and
// no lock of its own, so it runs beside a job.
#include "build_config.h"
#include "core/catalog.h"
#include "core/commands.h"
#include "core/game_call.h"
#include "core/settings.h"
#include "engine/status.h"

namespace core {

namespace {

Answer game_status(CommandContext& ctx, const Call& call) {
  auto id = arg_string(call, "game");
  if (!id) return answer_error(id.error());
  auto opened = open_game_call(ctx.shared, *id, Claim::None);
  if (!opened) return answer_error(opened.error().text());
  // The region decides the feed origin, so it is settled before the feed is resolved.
  set_feed_region(load_settings().region);
  return engine::game_status_json(opened->game.dir, feed_url(*opened->game.entry), ctx.shared.client,
                                  build_config::MANIFEST_PUBLIC_KEY);
}

}  // namespace

void register_status_commands(Dispatcher& d) {
  d.add("game_status", Runs::Task, game_status);
}

}  // namespace core
