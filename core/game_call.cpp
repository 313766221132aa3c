/*
 * Opens a command on one game: it finds the game's folder and takes the flag its claim names. The
 * flag is taken before the lookup for Play and Uninstall and after it for Job, so an unknown id is
 * reported even while a job runs.
 */
#include "core/game_call.h"

#include <utility>

namespace core {

namespace {

base::Result<FlagClaim> take(Shared& shared, Claim claim) {
  switch (claim) {
    case Claim::Job: return claim_job(shared);
    case Claim::Play: return claim_play(shared);
    case Claim::Uninstall: return claim_uninstall(shared);
    case Claim::None: break;
  }
  // Claim::None is listed only to complete the switch; open_game_call never calls take with it.
  return base::fail("no flag to claim");
}

}  // namespace

base::Result<GameCall> open_game_call(Shared& shared, std::string_view id, Claim claim) {
  std::optional<FlagClaim> held;
  const bool guard_first = claim == Claim::Play || claim == Claim::Uninstall;
  if (guard_first) {
    auto taken = take(shared, claim);
    if (!taken) return base::fail(taken.error());
    held.emplace(std::move(*taken));
  }
  // On a failure from here on, `held` gives its flag back as it goes.
  auto game = find_game_dir(id);
  if (!game) return base::fail(game.error());
  if (claim == Claim::Job) {
    auto taken = take(shared, claim);
    if (!taken) return base::fail(taken.error());
    held.emplace(std::move(*taken));
  }
  return GameCall{std::move(*game), std::move(held)};
}

}  // namespace core
