#pragma once
// The opening that every command on one game's files shares once its arguments are read: the
// game's catalog row, its install folder and the flag the command claims, in the order that
// command's rules give. A refusal leaves every flag as it was.
#include <optional>
#include <string_view>

#include "base/error.h"
#include "core/catalog.h"
#include "core/idle.h"
#include "core/state.h"

namespace core {

enum class Claim {
  // Only reads or opens the folder (game_status, game_open_dir): "unknown game: {}" or the
  // folder's error.
  None,
  // A job (game_update): the game and its folder first, so an unknown id is named even while a job
  // runs; then "in-use: playing" or "busy" (`claim_job`).
  Job,
  // A game start (game_play): the guard first ("busy", else "in-use: playing"), then the game and
  // its folder; sets `playing`.
  Play,
  // An uninstall (game_uninstall): as a game start, with `job.running` held for the removal.
  Uninstall,
};

struct GameCall {
  GameDir game;
  // The flag taken, held until this goes or it is released (none for Claim::None).
  std::optional<FlagClaim> claim;
};

// The opening of a command on the game `id`. Any thread.
base::Result<GameCall> open_game_call(Shared& shared, std::string_view id, Claim claim);

}  // namespace core
