#include "engine/stamp_prefetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <system_error>

namespace engine {

namespace fs = std::filesystem;

StampPrefetch::StampPrefetch(const fs::path& dir, const std::vector<const FileEntry*>& files)
    : dir_(dir), files_(files), stamps_(files.size()) {
  dirfd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  try {
    for (std::size_t i = 0; i < THREADS && (i + 1) * BLOCK < files.size(); ++i)
      threads_.emplace_back([this] { take_all(); });
  } catch (const std::system_error&) {
    // Fewer threads, or none: the calling thread takes what is left in `wait`.
  }
}

StampPrefetch::~StampPrefetch() {
  next_.store(SIZE_MAX / 2);
  join();
  if (dirfd_ >= 0) ::close(dirfd_);
}

const std::vector<std::optional<Stamp>>& StampPrefetch::wait() {
  take_all();
  join();
  return stamps_;
}

void StampPrefetch::take_all() {
  std::string joined;
  for (;;) {
    const std::size_t from = next_.fetch_add(BLOCK);
    if (from >= files_.size()) return;
    const std::size_t to = std::min(files_.size(), from + BLOCK);
    for (std::size_t i = from; i < to; ++i) {
      const std::string& path = files_[i]->path;
      if (dirfd_ >= 0 && is_safe_manifest_path(path)) {
        stamps_[i] = stamp_at(dirfd_, path.c_str());
      } else {
        joined = join_manifest_text(dir_, path);
        stamps_[i] = stamp_of(joined.c_str());
      }
    }
  }
}

void StampPrefetch::join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

}  // namespace engine
