#pragma once
// The guards that keep one job or one started game at a time. `game_update`, `game_play` and
// `game_uninstall` each test the flags and then claim one; both happen under one lock, so a job
// task and a main-thread command can never both pass their guards in the same instant.
#include <atomic>
#include <memory>
#include <string>

#include "base/error.h"
#include "core/state.h"

namespace core {

// "busy" while a job runs, else "in-use: playing" while a started game runs. A plain read of the
// flags, for callers that claim nothing.
base::Result<void> check_idle(const Shared& shared);

// A flag set by one of the claims below; cleared again when the claim is dropped, unless `keep` was
// called (the flag then belongs to whoever clears it later: the game's watcher).
class FlagClaim {
 public:
  explicit FlagClaim(std::shared_ptr<std::atomic<bool>> flag) : flag_(std::move(flag)) {}
  FlagClaim(FlagClaim&& o) noexcept : flag_(std::move(o.flag_)) {}
  FlagClaim& operator=(FlagClaim&&) = delete;
  ~FlagClaim() { release(); }
  void release() {
    if (flag_) flag_->store(false);
    flag_.reset();
  }
  void keep() { flag_.reset(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// For a job: "in-use: playing" while a started game runs, else "busy" while a job runs; otherwise
// sets `job.running`. The game is tested first, the reverse of `check_idle`.
base::Result<FlagClaim> claim_job(Shared& shared);
// For a game start: the refusals of `check_idle`; otherwise sets `playing`.
base::Result<FlagClaim> claim_play(Shared& shared);
// For an uninstall: the refusals of `check_idle`; otherwise sets `job.running` for the removal, so
// no job starts on a folder that is being removed.
base::Result<FlagClaim> claim_uninstall(Shared& shared);

}  // namespace core
