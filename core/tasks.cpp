#include "core/tasks.h"

#include <cerrno>
#include <system_error>

namespace core {

TaskRunner::~TaskRunner() {
  wait_idle();
}

base::Result<void> TaskRunner::spawn(std::function<void()> task) {
  std::list<Worker> finished;
  base::Result<void> result;
  {
    std::lock_guard lock(mutex_);
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    result = base::without_throws([&]() -> base::Result<void> {
      auto done = std::make_shared<std::atomic<bool>>(false);
      std::thread t([done, task = std::move(task)]() mutable {
        task();
        task = nullptr;  // what the task captured goes before it counts as done
        done->store(true);
      });
      workers_.push_back(Worker{std::move(t), std::move(done)});
      return {};
    });
  }
  for (Worker& w : finished) w.thread.join();
  return result;
}

void TaskRunner::wait_idle() {
  for (;;) {
    std::list<Worker> taken;
    {
      std::lock_guard lock(mutex_);
      if (workers_.empty()) return;
      taken.swap(workers_);
    }
    for (Worker& w : taken) w.thread.join();
  }
}

}  // namespace core
