#include "engine/part_sync.h"

#include <system_error>

namespace engine {

namespace {

// Syncs of many small files at once share the file system's journal commits, where one thread
// would wait for a commit per file; the threads mostly wait.
constexpr std::size_t SYNC_THREADS = 16;
constexpr std::size_t QUEUED_PARTS = 64;

}  // namespace

PartSync::PartSync() : queue_(QUEUED_PARTS) {
  try {
    for (std::size_t i = 0; i < SYNC_THREADS; ++i) threads_.emplace_back([this] { run(); });
  } catch (const std::system_error&) {
    // Fewer threads only make the syncs wait for one another; with none, `add` syncs itself.
  }
}

PartSync::~PartSync() {
  stop();
}

void PartSync::stop() {
  queue_.close();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void PartSync::run() {
  for (;;) {
    std::optional<Part> part = queue_.pop();
    // An empty part is the owner's sign that nothing more comes.
    if (!part || !part->fd.valid()) return;
    {
      std::lock_guard lock(mutex_);
      if (failure_) continue;
    }
    if (auto r = platform::sync_data(part->fd.get()); !r) {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = r.error().wrap(part->text);
    }
  }
}

void PartSync::add(platform::Fd fd, std::string text) {
  // Its bytes are on their way at once, so that the sync mostly waits for the commit that many
  // parts share. Only a head start: the sync reports what fails.
  (void)platform::start_writeback(fd.get(), 0, 0);
  if (threads_.empty()) {
    if (auto r = platform::sync_data(fd.get()); !r && !failure_) failure_ = r.error().wrap(text);
    return;
  }
  queue_.push(Part{std::move(fd), std::move(text)});
}

base::Result<void> PartSync::finish() {
  for (std::size_t i = 0; i < threads_.size(); ++i) queue_.push(Part{});
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard lock(mutex_);
  if (failure_) return base::fail(std::move(*failure_));
  return {};
}

}  // namespace engine
