#include "engine/file_hasher.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

namespace engine {

template <class F>
void FileHasher::guarded(F body) {
  // Memory is the one thing that can fail here without an error value.
  try {
    body();
  } catch (...) {
    {
      std::lock_guard lock(mutex_);
      thread_failed_ = true;
    }
    cv_.notify_all();
  }
}

FileHasher::FileHasher() : params_(CHUNK_PARAMS), gear_(gear_table()) {
  const std::uint64_t both = params_.mask_s | params_.mask_l;
  warm_ = 64 - static_cast<std::size_t>(std::countl_zero(both));
  ring_ = static_cast<std::uint8_t*>(
      ::mmap(nullptr, RING + HUGE_PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  if (ring_ == MAP_FAILED) throw std::bad_alloc();
  // Large pages make the ring's first touch a fraction of the cost of 4 KiB pages.
  aligned_ = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(ring_) + HUGE_PAGE - 1) &
                                             ~(std::uintptr_t{HUGE_PAGE} - 1));
  ::madvise(aligned_, RING, MADV_HUGEPAGE);
  for (Slot& s : slots_) s.notes.reserve(64);
  threads_.reserve(2 + GEAR_THREADS);
  try {
    threads_.emplace_back([this] { guarded([this] { read_files(); }); });
    threads_.emplace_back([this] { guarded([this] { hash_whole_files(); }); });
    for (std::size_t i = 0; i < GEAR_THREADS; ++i)
      threads_.emplace_back([this] { guarded([this] { note_blocks(); }); });
  } catch (...) {
    stop();
    ::munmap(ring_, RING + HUGE_PAGE);
    throw;
  }
}

FileHasher::~FileHasher() {
  stop();
  ::munmap(ring_, RING + HUGE_PAGE);
}

void FileHasher::stop() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

FileHasher::Outcome FileHasher::hash_file(int fd, const OnPiece& on_piece) {
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    ++generation_;
    read_end_ = 0;
    eof_ = false;
    read_failed_ = false;
    next_note_ = 0;
    noted_end_ = 0;
    whole_end_ = 0;
    whole_done_ = false;
    released_ = 0;
    for (Slot& s : slots_) s.done_block = 0;
  }
  cv_.notify_all();

  const std::uint64_t max = params_.max_size;
  std::uint64_t start = 0;                  // where the current piece begins
  std::uint64_t tested = params_.min_size;  // positions below this were tested for this piece
  std::uint64_t local = 0;                  // the piece's own gear hash over its first positions
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t noted = 0;
    bool at_end = false, failed = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return thread_failed_ || noted_end_ != seen || all_noted(); });
      if (thread_failed_) return failed_outcome();
      noted = seen = noted_end_;
      at_end = all_noted() && eof_;
      failed = all_noted() && read_failed_;
    }
    for (;;) {
      if (at_end && start == noted) return finish();
      const std::uint64_t span = std::min(noted, start + max) - start;
      const std::uint64_t upto = start + (span & ~std::uint64_t{1});  // pairs, as the chunker tests them
      std::optional<std::uint64_t> cut = search(start, tested, local, upto);
      if (!cut) {
        if (noted >= start + max)
          cut = start + max;
        else if (at_end)
          cut = noted;
        else if (failed) {
          base::Error e;
          {
            std::lock_guard lock(mutex_);
            e = read_error_;
          }
          stop();
          return Outcome{Outcome::Kind::ReadError, {}, std::move(e)};
        } else {
          break;  // more bytes needed
        }
      }
      const std::string h = hash_range(start, *cut);
      if (!on_piece(start, static_cast<std::size_t>(*cut - start), h)) {
        stop();
        return Outcome{Outcome::Kind::Stopped, {}, {}};
      }
      start = *cut;
      tested = start + params_.min_size;
      local = 0;
      {
        std::lock_guard lock(mutex_);
        released_ = start;
      }
      cv_.notify_all();
    }
  }
}

FileHasher::Outcome FileHasher::failed_outcome() {
  stop();
  return Outcome{Outcome::Kind::Failed, {}, base::os_error(ENOMEM)};
}

FileHasher::Outcome FileHasher::finish() {
  {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return thread_failed_ || whole_done_; });
    if (thread_failed_) {
      lock.unlock();
      return failed_outcome();
    }
  }
  return Outcome{Outcome::Kind::Done, whole_.finish_hex(), {}};
}

// Under the lock: every byte read has its notes, and no more will be read.
bool FileHasher::all_noted() const {
  return (eof_ || read_failed_) && noted_end_ == read_end_;
}

// Under the lock: the lowest file offset that some thread still needs in the ring.
std::uint64_t FileHasher::lowest_needed() const {
  const std::uint64_t gear_from = noted_end_ >= 64 ? noted_end_ - 64 : 0;
  return std::min({released_, whole_end_, gear_from});
}

// The first cut among positions [tested, upto) of the piece that starts at `start`, or nothing.
std::optional<std::uint64_t> FileHasher::search(std::uint64_t start, std::uint64_t& tested,
                                                std::uint64_t& local, std::uint64_t upto) const {
  if (upto <= tested) return std::nullopt;  // nothing new, or not yet past the minimum size
  const std::uint64_t avg_at = start + params_.avg_size;
  const std::uint64_t warm_end = start + params_.min_size + warm_;
  std::uint64_t j = tested;
  for (; j < upto && j < warm_end; ++j) {
    local = (local << 1) + gear_[*at(j)];
    if ((local & (j < avg_at ? params_.mask_s : params_.mask_l)) == 0) return j;
  }
  // The notes are read here without the lock, and that is safe for two reasons. Every block read
  // here lies below `upto` <= the `noted_end_` the owner took under the lock, so its gear worker
  // wrote the notes and then set `done_block` under the same lock before that value was taken: the
  // lock orders the writes before these reads. And a slot is only written again for the block
  // BLOCKS further on, which the reader fills only once `lowest_needed()` has passed this block,
  // that is after the owner moved `released_` beyond it, which it does not do while it still
  // searches here (`released_` is the start of the piece being searched, at most `j`).
  while (j < upto) {
    const std::uint64_t block = j / BLOCK;
    const Slot& slot = slots_[block % BLOCKS];
    const std::uint64_t block_end = std::min((block + 1) * BLOCK, upto);
    for (const Note& n : slot.notes) {
      if (n.at < j) continue;
      if (n.at >= block_end) break;
      if (n.strong || n.at >= avg_at) return n.at;
    }
    j = block_end;
  }
  tested = upto;
  return std::nullopt;
}

std::string FileHasher::hash_range(std::uint64_t from, std::uint64_t to) {
  piece_.reset();
  const std::size_t first = std::min<std::uint64_t>(to - from, RING - from % RING);
  piece_.update({at(from), first});
  if (to - from > first) piece_.update({aligned_, static_cast<std::size_t>(to - from - first)});
  return piece_.finish_hex();
}

// Waits for the next file; false when the hasher stops.
bool FileHasher::next_file(std::uint64_t& generation) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return stop_ || generation_ != generation; });
  if (stop_) return false;
  generation = generation_;
  return true;
}

void FileHasher::read_files() {
  std::uint64_t generation = 0;
  while (next_file(generation)) {
    int fd;
    {
      std::lock_guard lock(mutex_);
      fd = fd_;
    }
    for (std::uint64_t offset = 0;;) {
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || offset + BLOCK <= lowest_needed() + RING; });
        if (stop_) return;
      }
      std::uint8_t* const into = aligned_ + offset % RING;
      std::size_t got = 0;
      bool end = false;
      int err = 0;
      while (got < BLOCK) {
        const ssize_t n = ::read(fd, into + got, BLOCK - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (n == 0) {
          end = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      offset += got;
      {
        std::lock_guard lock(mutex_);
        read_end_ = offset;
        if (err != 0) {
          read_failed_ = true;
          read_error_ = base::os_error(err);
        } else if (end) {
          eof_ = true;
        }
      }
      cv_.notify_all();
      if (err != 0 || end) break;
    }
  }
}

void FileHasher::hash_whole_files() {
  std::uint64_t generation = 0;
  while (next_file(generation)) {
    whole_.reset();
    for (std::uint64_t done = 0;;) {
      std::uint64_t upto;
      {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return stop_ || read_end_ > done || eof_ || read_failed_; });
        if (stop_) return;
        if (read_end_ == done) {
          whole_done_ = true;
          lock.unlock();
          cv_.notify_all();
          break;
        }
        upto = read_end_;
      }
      const std::size_t first = std::min<std::uint64_t>(upto - done, RING - done % RING);
      whole_.update({at(done), first});
      if (upto - done > first) whole_.update({aligned_, static_cast<std::size_t>(upto - done - first)});
      done = upto;
      {
        std::lock_guard lock(mutex_);
        whole_end_ = done;
      }
      cv_.notify_all();
    }
  }
}

void FileHasher::note_blocks() {
  std::uint64_t generation = 0;
  while (next_file(generation)) {
    for (;;) {
      std::uint64_t block, from, to;
      {
        std::unique_lock lock(mutex_);
        auto ready = [&] { return read_end_ >= (next_note_ + 1) * BLOCK; };
        auto none_left = [&] { return (eof_ || read_failed_) && read_end_ <= next_note_ * BLOCK; };
        cv_.wait(lock, [&] {
          return stop_ || generation_ != generation || ready() || none_left() ||
                 ((eof_ || read_failed_) && read_end_ > next_note_ * BLOCK);
        });
        if (stop_) return;
        if (generation_ != generation || none_left()) break;
        block = next_note_++;
        from = block * BLOCK;
        to = std::min(from + BLOCK, read_end_);
      }
      Slot& slot = slots_[block % BLOCKS];
      slot.notes.clear();
      note_block(from, to, slot.notes);
      {
        std::lock_guard lock(mutex_);
        slot.done_block = block + 1;
        while (noted_end_ < read_end_) {
          const std::uint64_t b = noted_end_ / BLOCK;
          if (slots_[b % BLOCKS].done_block != b + 1) break;
          noted_end_ = std::min((b + 1) * BLOCK, read_end_);
        }
      }
      cv_.notify_all();
    }
  }
}

// The gear hash as it stands at every byte of [from, to), warmed up on the 64 bytes before.
void FileHasher::note_block(std::uint64_t from, std::uint64_t to, std::vector<Note>& notes) const {
  std::uint64_t h = 0;
  for (std::uint64_t o = from >= 64 ? from - 64 : 0; o < from; ++o) h = (h << 1) + gear_[*at(o)];
  const std::uint8_t* p = at(from);  // a block never wraps round the ring
  const std::size_t n = static_cast<std::size_t>(to - from);
  const std::uint64_t mask_l = params_.mask_l, mask_s = params_.mask_s;
  for (std::size_t i = 0; i < n; ++i) {
    h = (h << 1) + gear_[p[i]];
    if ((h & mask_l) == 0) notes.push_back(Note{from + i, (h & mask_s) == 0});
  }
}

}  // namespace engine
