#include "engine/background_removal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/installed.h"
#include "platform/file_io.h"
#include "platform/process.h"

namespace engine {

namespace {

// What is on its way out, beside the state folder's other entries: "removing.<pid>.<n>".
constexpr std::string_view REMOVING = "removing.";
constexpr std::string_view STORE_NAME = CHUNK_STORE.substr(STATE_DIR.size() + 1);

// A name beneath the state folder that no other removal of this program uses.
std::string fresh_name() {
  static std::atomic<unsigned> count{0};
  return std::string(REMOVING) + std::to_string(platform::own_process_id()) + "." + std::to_string(count++);
}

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
      platform::on_fork([] { get().mutex_.lock(); }, [] { get().mutex_.unlock(); },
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
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(removal));
    if (running_) return;
    running_ = true;
    try {
      std::thread([this] { run(); }).detach();
      return;
    } catch (...) {
    }
    // No thread to be had: the removal is done here and now, as it was before it went to the
    // background, rather than thrown into a job that has finished its work or left waiting for a
    // thread that never started.
    std::deque<Removal> now = std::move(queue_);
    queue_.clear();
    running_ = false;
    lock.unlock();
    for (const Removal& r : now) remove(r);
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
  static void remove(const Removal& r) {
    for (const std::string& name : r.names) r.state.remove_tree(name);
  }

  void run() {
    std::unique_lock lock(mutex_);
    while (!queue_.empty()) {
      Removal r = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      remove(r);
      lock.lock();
    }
    running_ = false;
  }

  std::mutex mutex_;
  std::deque<Removal> queue_;
  bool running_ = false;
};

// Hands `moved` (names in the state folder), and whatever earlier removals left there, to the
// background thread.
void remove_later(const platform::GameFolder& folder, platform::GameFolder state,
                  std::vector<std::string> moved) {
  if (auto listed = folder.list(STATE_DIR); listed)
    for (std::string& n : *listed)
      if (n.starts_with(REMOVING) && std::find(moved.begin(), moved.end(), n) == moved.end())
        moved.push_back(std::move(n));
  if (moved.empty()) return;
  Remover::get().add(Removal{std::move(state), std::move(moved)});
}

// Deletes the store files whose bytes are still only in memory. The store is never synced, so
// after a download most of it is in that state: deleting those files costs the disk nothing, and
// done now, before the job answers, it drops their pages before any writeback or sync can write
// them (a removal in the background loses that race to a sync that starts at once, which can
// submit writes faster than files are deleted). What reached the disk is left to the background,
// where a deletion that waits on the device does not hold up the job.
void drop_unwritten_store_files(const platform::GameFolder& state) {
  auto store = state.folder(STORE_NAME);
  if (!store) return;
  auto names = store->list(".");
  if (!names) return;
  for (const std::string& name : *names) {
    auto fd = store->open_read(name);
    if (!fd || !platform::only_in_memory(fd->get())) continue;
    fd->reset();
    (void)store->remove_file(name);
  }
}

}  // namespace

void remove_chunk_store(const platform::GameFolder& folder) {
  auto state = folder.folder(STATE_DIR);
  if (!state) return;
  drop_unwritten_store_files(*state);
  // An empty store goes at once; there is nothing to wait for.
  state->remove_empty_dir(STORE_NAME);
  std::vector<std::string> moved;
  if (state->status(STORE_NAME)) {
    // A killed run of a process that had this one's id may have left its removals under these
    // names; the rename cannot replace one, and what it left goes with the others below.
    std::string name = fresh_name();
    while (state->status(name)) name = fresh_name();
    if (state->rename(STORE_NAME, name)) moved.push_back(std::move(name));
  }
  remove_later(folder, std::move(*state), std::move(moved));
}

void remove_files(const platform::GameFolder& folder, const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  auto state = folder.folder(STATE_DIR);
  const std::string bin = fresh_name();
  const bool have_bin = state && state->make_dirs(bin);
  std::size_t n = 0;
  for (const std::string& path : paths) {
    if (!folder.status(path)) continue;
    if (have_bin && folder.rename(path, std::string(STATE_DIR) + "/" + bin + "/" + std::to_string(n++)))
      continue;
    (void)folder.remove_file(path);
  }
  if (state)
    remove_later(folder, std::move(*state),
                 have_bin ? std::vector<std::string>{bin} : std::vector<std::string>{});
}

void wait_for_background_removals() {
  Remover::get().wait_idle();
}

}  // namespace engine
