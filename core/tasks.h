#pragma once
// The asynchronous runtime of the commands: every task runs on a thread of its own. Tasks are
// few (a status query per game, one job, the self-update, a game's exit watcher) and most of their
// time is spent waiting on the network or a process, so a thread each is simpler than a pool and
// never starves one task behind another.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/error.h"

namespace core {

class TaskRunner {
 public:
  TaskRunner() = default;
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;
  // Joins whatever still runs.
  ~TaskRunner();

  // Starts `task` on a new thread. Nobody waits for it or cancels it; finished threads are joined
  // at the next spawn. Fails with the system's error when no thread can be made; `task` is then
  // dropped without running.
  [[nodiscard]] base::Result<void> spawn(std::function<void()> task);
  // Blocks until every started task has returned and its thread has ended, including tasks that
  // running tasks start meanwhile. Thread-exit cleanup (TLS destructors of the libraries a task
  // used) has run when this returns.
  void wait_idle();

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace core
