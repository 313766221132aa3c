/*
 * Tests and sets the job and playing flags under one process-wide mutex. Each successful claim is
 * handed back as a FlagClaim, which clears its flag when dropped.
 */
#include "core/idle.h"

#include <mutex>

namespace core {

namespace {

std::mutex& claim_mutex() {
  static std::mutex m;
  return m;
}

// `job.running` as a shared flag of its own, owned together with the job flags.
std::shared_ptr<std::atomic<bool>> running_flag(const Shared& shared) {
  // Aliasing constructor: the pointer targets job->running but shares ownership of the whole job
  // record, so the flag stays valid for as long as the claim lives.
  return std::shared_ptr<std::atomic<bool>>(shared.job, &shared.job->running);
}

}  // namespace

base::Result<void> check_idle(const Shared& shared) {
  if (shared.job->running.load()) return base::fail("busy");
  if (shared.playing->load()) return base::fail("in-use: playing");
  return {};
}

base::Result<FlagClaim> claim_job(Shared& shared) {
  std::lock_guard lock(claim_mutex());
  if (shared.playing->load()) return base::fail("in-use: playing");
  // exchange tests and sets in one step. When it returns true the flag was already set, and it is
  // left as it was.
  if (shared.job->running.exchange(true)) return base::fail("busy");
  return FlagClaim(running_flag(shared));
}

base::Result<FlagClaim> claim_play(Shared& shared) {
  std::lock_guard lock(claim_mutex());
  if (auto idle = check_idle(shared); !idle) return std::unexpected(idle.error());
  shared.playing->store(true);
  return FlagClaim(shared.playing);
}

base::Result<FlagClaim> claim_uninstall(Shared& shared) {
  std::lock_guard lock(claim_mutex());
  if (auto idle = check_idle(shared); !idle) return std::unexpected(idle.error());
  shared.job->running.store(true);
  return FlagClaim(running_flag(shared));
}

}  // namespace core
