// The four commands of the games' engine settings files, two a game. All run on the main thread.
#include "core/commands.h"
#include "gamecfg/graphics.h"
#include "gamecfg/orvalde.h"

namespace core {

namespace {

// `get` answers the game's record as its folder holds it; `set` saves the record given under `arg`.
template <class R>
void add_settings_commands(Dispatcher& d, std::string_view get, std::string_view set, std::string_view arg,
                           const gamecfg::GameSettings<R>& game) {
  d.add(get, Runs::Main, [&game](CommandContext&, const Call&) -> Answer {
    auto record = game.get();
    if (!record) return answer_error(record.error().text());
    return game.to_json(*record);
  });
  d.add(set, Runs::Main, [&game, arg](CommandContext& ctx, const Call& call) -> Answer {
    auto record = arg_record<R>(call, arg, [&game](const json::Value& v) { return game.from_json(v); });
    if (!record) return answer_error(record.error());
    // The running game owns its files; neither is read nor written until it has ended.
    if (ctx.shared.playing->load()) return answer_error("in-use: playing");
    if (auto r = game.set(*record); !r) return answer_error(r.error().text());
    return answer_null();
  });
}

}  // namespace

void register_gamecfg_commands(Dispatcher& d) {
  add_settings_commands(d, "graphics_get", "graphics_set", "graphics", gamecfg::GRAPHICS_SETTINGS);
  add_settings_commands(d, "orvalde_get", "orvalde_set", "settings", gamecfg::ORVALDE_SETTINGS);
}

}  // namespace core
