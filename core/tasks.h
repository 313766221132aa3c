#pragma once
// The asynchronous runtime of the commands: every task runs on a thread of its own. Tasks are
// few (a status query per game, one job, the self-update) and most of their time is spent waiting
// on the network, so a thread each is simpler than a pool and never starves one task behind another.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace core {

class TaskRunner {
 public:
  // Starts `task` on a new detached thread. Nobody waits for it or cancels it.
  void spawn(std::function<void()> task);
  // Blocks until every started task has returned.
  void wait_idle();

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int active_ = 0;
};

}  // namespace core
