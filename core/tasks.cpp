#include "core/tasks.h"

#include <thread>

namespace core {

void TaskRunner::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ++active_;
  }
  std::thread([this, task = std::move(task)]() mutable {
    task();
    task = nullptr;  // whatever the task captured is released before it counts as done
    std::lock_guard lock(mutex_);
    if (--active_ == 0) idle_.notify_all();
  }).detach();
}

void TaskRunner::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return active_ == 0; });
}

}  // namespace core
