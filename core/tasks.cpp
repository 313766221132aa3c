#include "core/tasks.h"

#include <cerrno>
#include <system_error>

#include "platform/page_memory.h"

namespace core {

namespace {
struct HeapGiveBack {
  ~HeapGiveBack() { platform::release_free_heap(); }
};
}  // namespace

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
        // Made first, so it goes last: once the task's thread-local state (its HTTP handles, their
        // TLS state) is gone, the heap gives back what the task freed. A task's blocks that stay
        // (a cached DNS answer or TLS session) would otherwise keep its freed pages resident, a
        // little more with every status reload.
        thread_local HeapGiveBack give_back;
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
