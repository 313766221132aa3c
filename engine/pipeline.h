#pragma once
// Small threading pieces for the apply step, which touches every byte it rebuilds: reading and
// checking chunks run on one thread while the whole-file hash runs on another, so the step goes at
// the speed of its slowest pass rather than the sum of all of them. The results stay exactly those
// of doing the work in order, because the consumer takes every item in the order it was made.
//
// Thread rules: a `BoundedQueue` may be used from any number of threads. A `SideWorker` is driven by
// one thread (its owner), which alone calls `post` and `wait`.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace engine {

// A FIFO of at most `capacity` items. Closing it wakes every waiter: `push` then refuses and `pop`
// gives nothing, which is how a consumer that stops early releases the producer.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool push(T item) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  std::optional<T> pop() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (closed_) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_full_.notify_all();
    not_empty_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

// One extra thread that runs one task at a time beside its owner: `post` hands it a task, `wait`
// returns when that task has finished. The task must not throw.
class SideWorker {
 public:
  SideWorker() : thread_([this] { run(); }) {}
  ~SideWorker() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  SideWorker(const SideWorker&) = delete;
  SideWorker& operator=(const SideWorker&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      task_ = std::move(task);
      busy_ = true;
    }
    cv_.notify_all();
  }

  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !busy_; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || (busy_ && task_); });
      if (busy_ && task_) {
        auto task = std::move(task_);
        task_ = nullptr;
        lock.unlock();
        task();
        lock.lock();
        busy_ = false;
        cv_.notify_all();
        continue;
      }
      if (quit_) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::function<void()> task_;
  bool busy_ = false;
  bool quit_ = false;
  std::thread thread_;  // last: starts after the state above exists
};

}  // namespace engine
