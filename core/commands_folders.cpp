#include <system_error>

#include "core/catalog.h"
#include "core/commands.h"
#include "core/game_call.h"
#include "gamecfg/user_dirs.h"
#include "platform/files.h"
#include "platform/opener.h"
#include "platform/volume.h"

namespace core {

namespace {

Answer disk_free(CommandContext&, const Call& call) {
  auto dir = arg_string(call, "dir");
  if (!dir) return answer_error(dir.error());
  // A folder that does not exist yet is measured on the volume of its nearest existing ancestor.
  std::filesystem::path p = *dir;
  for (;;) {
    std::error_code ec;
    if (!p.empty() && std::filesystem::exists(p, ec) && !ec) {
      auto space = platform::volume_space(p);
      if (!space) return answer_null();
      return std::to_string(space->available);
    }
    if (p.empty() || !p.has_parent_path() || p.parent_path() == p) return answer_null();
    p = p.parent_path();
  }
}

// The folder goes to the opener as its file:// address: its path as text could read as another
// address ("https://...", "smb://...") and open in the browser or on another machine.
Answer create_and_open(CommandContext& ctx, const std::filesystem::path& dir) {
  if (auto r = platform::create_dirs(dir); !r) return answer_error(r.error().text());
  auto uri = platform::file_uri(dir);
  if (!uri) return answer_error(uri.error().text());
  if (auto r = ctx.app.open_uri(*uri); !r) return answer_error(r.error().text());
  return answer_null();
}

Answer game_open_dir(CommandContext& ctx, const Call& call) {
  auto id = arg_string(call, "game");
  if (!id) return answer_error(id.error());
  auto opened = open_game_call(ctx.shared, *id, Claim::None);
  if (!opened) return answer_error(opened.error().text());
  return create_and_open(ctx, opened->game.dir);
}

Answer game_open_logs(CommandContext& ctx, const Call&) {
  auto dir = gamecfg::glimmerdale_user_dir();
  if (!dir) return answer_error(dir.error().text());
  return create_and_open(ctx, *dir / "logs");
}

}  // namespace

void register_folder_commands(Dispatcher& d) {
  d.add("disk_free", Runs::Main, disk_free);
  d.add("game_open_dir", Runs::Main, game_open_dir);
  d.add("game_open_logs", Runs::Main, game_open_logs);
}

}  // namespace core
