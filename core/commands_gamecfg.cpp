// The four commands of the games' engine settings files. All run on the main thread.
#include "core/commands.h"
#include "gamecfg/graphics.h"
#include "gamecfg/orvalde.h"

namespace core {

namespace {

Answer graphics_get(CommandContext&, const Call&) {
  auto g = gamecfg::graphics_get();
  if (!g) return answer_error(g.error().text());
  return gamecfg::graphics_to_json(*g);
}

Answer graphics_set(CommandContext& ctx, const Call& call) {
  auto g = arg_record<gamecfg::Graphics>(call, "graphics", gamecfg::graphics_from_json);
  if (!g) return answer_error(g.error());
  // The running game owns its files; neither is read nor written until it has ended.
  if (ctx.shared.playing->load()) return answer_error("in-use: playing");
  if (auto r = gamecfg::graphics_set(*g); !r) return answer_error(r.error().text());
  return answer_null();
}

Answer orvalde_get(CommandContext&, const Call&) {
  auto o = gamecfg::orvalde_get();
  if (!o) return answer_error(o.error().text());
  return gamecfg::orvalde_to_json(*o);
}

Answer orvalde_set(CommandContext& ctx, const Call& call) {
  auto o = arg_record<gamecfg::Orvalde>(call, "settings", gamecfg::orvalde_from_json);
  if (!o) return answer_error(o.error());
  if (ctx.shared.playing->load()) return answer_error("in-use: playing");
  if (auto r = gamecfg::orvalde_set(*o); !r) return answer_error(r.error().text());
  return answer_null();
}

}  // namespace

void register_gamecfg_commands(Dispatcher& d) {
  d.add("graphics_get", Runs::Main, graphics_get);
  d.add("graphics_set", Runs::Main, graphics_set);
  d.add("orvalde_get", Runs::Main, orvalde_get);
  d.add("orvalde_set", Runs::Main, orvalde_set);
}

}  // namespace core
