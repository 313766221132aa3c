#include "engine/store_removal.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/installed.h"

namespace engine {

namespace {

// A store on its way out, beside the state folder's other entries: "chunks.removing.<pid>.<n>".
constexpr std::string_view REMOVING = "chunks.removing.";
constexpr std::string_view STORE_NAME = CHUNK_STORE.substr(STATE_DIR.size() + 1);

struct Removal {
  platform::GameFolder state;  // the state folder, held open for the deletion
  std::vector<std::string> names;
};

// One thread at a time deletes, started when there is work and ending when there is none, so that
// an idle launcher keeps no thread for it.
class Remover {
 public:
  static Remover& get() {
    // Never destroyed: the thread may still run while static objects go; the program's end waits
    // for it instead.
    static Remover* remover = [] {
      auto* r = new Remover;
      std::atexit([] { get().wait_idle(); });
      // A child made by fork has none of this process's threads: it starts with no work of
      // ours and a lock that no thread holds.
      pthread_atfork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
                     [] {
                       Remover& me = get();
                       me.running_ = false;
                       me.queue_.clear();
                       me.mutex_.unlock();
                     });
      return r;
    }();
    return *remover;
  }

  void add(Removal removal) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(removal));
    if (running_) return;
    running_ = true;
    std::thread([this] { run(); }).detach();
  }

  void wait_idle() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (!running_) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Removal r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      for (const std::string& name : r.names) r.state.remove_tree(name);
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mutex_;
  std::deque<Removal> queue_;
  bool running_ = false;
};

}  // namespace

void remove_chunk_store(const platform::GameFolder& folder) {
  auto state = folder.folder(STATE_DIR);
  if (!state) return;
  // An empty store goes at once; there is nothing to wait for.
  state->remove_empty_dir(STORE_NAME);
  std::vector<std::string> names;
  if (state->status(STORE_NAME)) {
    static std::atomic<unsigned> count{0};
    std::string name = std::string(REMOVING) + std::to_string(::getpid()) + "." + std::to_string(count++);
    if (!state->rename(STORE_NAME, name)) return;
    names.push_back(std::move(name));
  }
  if (auto listed = folder.list(STATE_DIR); listed)
    for (std::string& n : *listed)
      if (n.starts_with(REMOVING) && (names.empty() || n != names.front())) names.push_back(std::move(n));
  if (names.empty()) return;
  Remover::get().add(Removal{std::move(*state), std::move(names)});
}

void wait_for_store_removals() {
  Remover::get().wait_idle();
}

}  // namespace engine
