#include "engine/file_hasher.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <new>

#include "platform/file_io.h"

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

std::size_t FileHasher::workers_for(std::uint64_t work_bytes) {
  // Every core but the reader's; then no more than the work can keep busy: one block of each kind
  // of work per worker at least, and below a few blocks the thread start-ups cost more than they give.
  const std::size_t cores = std::max(2u, std::thread::hardware_concurrency());
  const std::uint64_t blocks = work_bytes / BLOCK;
  return static_cast<std::size_t>(
      std::clamp<std::uint64_t>(std::min<std::uint64_t>(cores - 1, blocks / 2), 2, MAX_WORKERS));
}

FileHasher::FileHasher(std::uint64_t work_bytes) : params_(CHUNK_PARAMS), gear_(gear_table()) {
  const std::uint64_t both = params_.mask_s | params_.mask_l;
  warm_ = 64 - static_cast<std::size_t>(std::countl_zero(both));
  // Large pages make the ring's first touch a fraction of the cost of 4 KiB pages.
  auto ring = platform::PageMemory::map(RING, HUGE_PAGE, true);
  if (!ring) throw std::bad_alloc();
  ring_ = std::move(*ring);
  aligned_ = ring_.data();
  for (Slot& s : slots_) s.notes.reserve(64);
  const std::size_t workers = workers_for(work_bytes);
  threads_.reserve(1 + workers);
  try {
    threads_.emplace_back([this] { guarded([this] { read_files(); }); });
    for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { guarded([this] { work(); }); });
  } catch (...) {
    stop();
    throw;
  }
}

// The threads go before the ring they read and write.
FileHasher::~FileHasher() {
  stop();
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

// The whole file in one read at its position without moving it, when it holds no more than the
// smallest piece; nothing when it holds more or the read fails, so that the threads read it from
// the same position and meet the same error. Between files no thread of the pool touches the ring.
std::optional<FileHasher::Outcome> FileHasher::hash_small_file(int fd, const OnPiece& on_piece) {
  const auto position = platform::position_of(fd);
  if (!position) return std::nullopt;
  const std::size_t limit = params_.min_size + 1;
  const auto read = platform::read_fully(fd, aligned_, limit, *position);
  if (!read || *read == limit) return std::nullopt;
  const std::size_t got = *read;
  const std::string digest = blake3_hex({aligned_, got});
  if (got > 0 && !on_piece(0, got, digest)) {
    stop();
    return Outcome{Outcome::Kind::Stopped, {}, {}};
  }
  return Outcome{Outcome::Kind::Done, digest, {}};
}

FileHasher::Outcome FileHasher::hash_file(int fd, const OnPiece& on_piece, std::uint64_t expected_size) {
  if (expected_size <= params_.min_size)
    if (std::optional<Outcome> small = hash_small_file(fd, on_piece)) return std::move(*small);
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    ++generation_;
    read_end_ = 0;
    eof_ = false;
    read_failed_ = false;
    next_note_ = 0;
    noted_end_ = 0;
    next_segment_ = 0;
    whole_end_ = 0;
    tree_.reset();
    pieces_.clear();
    released_ = 0;
    first_piece_to_ = 0;
    for (Slot& s : slots_) s.done_block = 0;
    for (Segment& s : segments_) s.done = 0;
  }
  cv_.notify_all();

  const std::uint64_t max = params_.max_size;
  std::uint64_t start = 0;                  // where the current piece begins
  std::uint64_t tested = params_.min_size;  // positions below this were tested for this piece
  std::uint64_t local = 0;                  // the piece's own gear hash over its first positions
  std::uint64_t seen = 0;                   // the noted_end_ last searched up to
  bool seen_all = false;                    // the search has seen every note of the file
  for (;;) {
    std::uint64_t noted = 0;
    bool at_end = false, failed = false;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] {
        return thread_failed_ || noted_end_ != seen || (all_noted() && !seen_all) ||
               (!pieces_.empty() && pieces_.front().done);
      });
      if (thread_failed_) {
        lock.unlock();
        return failed_outcome();
      }
      if (!deliver(lock, on_piece, false)) return Outcome{Outcome::Kind::Stopped, {}, {}};
      if (noted_end_ == seen && !(all_noted() && !seen_all)) continue;  // only pieces were handed over
      noted = seen = noted_end_;
      seen_all = all_noted();
      at_end = seen_all && eof_;
      failed = seen_all && read_failed_;
    }
    for (;;) {
      if (at_end && start == noted) {
        std::unique_lock lock(mutex_);
        if (!deliver(lock, on_piece, true)) return Outcome{Outcome::Kind::Stopped, {}, {}};
        return finish(lock);
      }
      const std::uint64_t span = std::min(noted, start + max) - start;
      const std::uint64_t upto = start + (span & ~std::uint64_t{1});  // pairs, as the chunker tests them
      std::optional<std::uint64_t> cut = search(start, tested, local, upto);
      if (!cut) {
        if (noted >= start + max)
          cut = start + max;
        else if (at_end)
          cut = noted;
        else if (failed) {
          std::unique_lock lock(mutex_);
          // The pieces cut before the failure reach the caller first, as a chunker's would.
          if (!deliver(lock, on_piece, true)) return Outcome{Outcome::Kind::Stopped, {}, {}};
          if (thread_failed_) {
            lock.unlock();
            return failed_outcome();
          }
          base::Error e = read_error_;
          lock.unlock();
          stop();
          return Outcome{Outcome::Kind::ReadError, {}, std::move(e)};
        } else {
          break;  // more bytes needed
        }
      }
      {
        std::lock_guard lock(mutex_);
        pieces_.push_back(PieceJob{start, *cut, false, false, {}});
      }
      cv_.notify_all();
      start = *cut;
      tested = start + params_.min_size;
      local = 0;
    }
    {
      std::lock_guard lock(mutex_);
      released_ = pieces_.empty() ? start : pieces_.front().from;
    }
    cv_.notify_all();
  }
}

// Under the lock: hands the hashed pieces at the front to the caller, unlocked while it runs, and
// with `all` waits for every piece cut so far. False when the caller stopped (the hasher is then
// stopped and the lock released) or a worker failed (seen by the caller of this afterwards).
bool FileHasher::deliver(std::unique_lock<std::mutex>& lock, const OnPiece& on_piece, bool all) {
  for (;;) {
    if (all) cv_.wait(lock, [&] { return thread_failed_ || pieces_.empty() || pieces_.front().done; });
    if (thread_failed_ || pieces_.empty() || !pieces_.front().done) return true;
    PieceJob job = std::move(pieces_.front());
    pieces_.pop_front();
    lock.unlock();
    if (job.from == 0) {
      first_piece_to_ = job.to;
      first_piece_hash_ = job.hash;
    }
    const bool go_on = on_piece(job.from, static_cast<std::size_t>(job.to - job.from), job.hash);
    if (!go_on) {
      stop();
      return false;
    }
    lock.lock();
    if (!pieces_.empty()) released_ = pieces_.front().from;
    cv_.notify_all();
  }
}

FileHasher::Outcome FileHasher::failed_outcome() {
  stop();
  return Outcome{Outcome::Kind::Failed, {}, base::os_error(ENOMEM)};
}

// Under the lock, after the last piece was handed over: waits for the segments and hashes the last.
FileHasher::Outcome FileHasher::finish(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t size = read_end_;
  const std::uint64_t segments = size == 0 ? 0 : (size - 1) / BLOCK;
  cv_.wait(lock, [&] { return thread_failed_ || whole_end_ == segments * BLOCK; });
  if (thread_failed_) {
    lock.unlock();
    return failed_outcome();
  }
  if (size > 0 && first_piece_to_ == size) return Outcome{Outcome::Kind::Done, first_piece_hash_, {}};
  const std::uint64_t last_from = segments * BLOCK;
  return Outcome{
      Outcome::Kind::Done, tree_.finish_hex({at(last_from), static_cast<std::size_t>(size - last_from)}), {}};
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

// Under the lock: a whole-file segment can be taken, that is the file goes on after it (the last
// segment is hashed at the end) and nothing failed.
bool FileHasher::segment_ready() const {
  return !read_failed_ && read_end_ > (next_segment_ + 1) * BLOCK;
}

// Under the lock: a block can be noted, full or the last one.
bool FileHasher::block_ready() const {
  return read_end_ >= (next_note_ + 1) * BLOCK || ((eof_ || read_failed_) && read_end_ > next_note_ * BLOCK);
}

FileHasher::PieceJob* FileHasher::untaken_piece() {
  for (PieceJob& p : pieces_)
    if (!p.taken) return &p;
  return nullptr;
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
  // here lies below `upto` <= the `noted_end_` the owner took under the lock, so its worker wrote
  // the notes and then set `done_block` under the same lock before that value was taken: the lock
  // orders the writes before these reads. And a slot is only written again for the block BLOCKS
  // further on, which the reader fills only once `lowest_needed()` has passed this block, that is
  // after the owner moved `released_` beyond it, which it does not do while it still searches here
  // (`released_` is at most the start of the piece being searched, and that is at most `j`).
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

void FileHasher::hash_range(Blake3Hasher& hasher, std::uint64_t from, std::uint64_t to) const {
  hasher.reset();
  const std::size_t first = std::min<std::uint64_t>(to - from, RING - from % RING);
  hasher.update({at(from), first});
  if (to - from > first) hasher.update({aligned_, static_cast<std::size_t>(to - from - first)});
}

void FileHasher::read_files() {
  std::uint64_t generation = 0;
  for (;;) {
    int fd;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return stop_ || generation_ != generation; });
      if (stop_) return;
      generation = generation_;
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
        const auto n = platform::read_some(fd, into + got, BLOCK - got);
        if (!n) {
          err = n.error().os_errno.value_or(EIO);
          break;
        }
        if (*n == 0) {
          end = true;
          break;
        }
        got += *n;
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

void FileHasher::work() {
  Blake3Hasher hasher;
  std::array<std::vector<Note>, 3> lanes;
  std::unique_lock lock(mutex_);
  for (;;) {
    PieceJob* piece = nullptr;
    cv_.wait(lock, [&] { return stop_ || (piece = untaken_piece()) || segment_ready() || block_ready(); });
    if (stop_) return;
    if (piece != nullptr) {
      // A deque keeps its elements in place while others are added at the back, and the owner
      // removes a piece only once it is done, so the reference holds while the lock is let go.
      PieceJob& job = *piece;
      job.taken = true;
      lock.unlock();
      hash_range(hasher, job.from, job.to);
      std::string hash = hasher.finish_hex();
      lock.lock();
      job.hash = std::move(hash);
      job.done = true;
    } else if (segment_ready()) {
      const std::uint64_t s = next_segment_++;
      lock.unlock();
      const Blake3Cv cv =
          blake3_segment_cv(std::span<const std::uint8_t, BLAKE3_SEGMENT>(at(s * BLOCK), BLOCK), s);
      lock.lock();
      segments_[s % BLOCKS] = Segment{s + 1, cv};
      for (;;) {
        const std::uint64_t next = whole_end_ / BLOCK;
        const Segment& done = segments_[next % BLOCKS];
        if (done.done != next + 1) break;
        tree_.push(done.cv);
        whole_end_ += BLOCK;
      }
    } else {
      const std::uint64_t block = next_note_++;
      const std::uint64_t from = block * BLOCK;
      const std::uint64_t to = std::min(from + BLOCK, read_end_);
      Slot& slot = slots_[block % BLOCKS];
      lock.unlock();
      slot.notes.clear();
      note_block(from, to, slot.notes, lanes);
      lock.lock();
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

// The gear hash as it stands at every byte of [from, to), each position warmed up on the 64 bytes
// before it. The block is run as four lanes at once, each warmed up on the bytes before its own
// start, because one lane is a chain of dependent steps that leaves most of a core idle; the notes
// of lanes 1 to 3 go to `lanes` first so that they end up in file order.
void FileHasher::note_block(std::uint64_t from, std::uint64_t to, std::vector<Note>& notes,
                            std::array<std::vector<Note>, 3>& lanes) const {
  const std::uint64_t mask_l = params_.mask_l, mask_s = params_.mask_s;
  const std::uint8_t* p = at(from);  // a block never wraps round the ring
  const std::size_t n = static_cast<std::size_t>(to - from);
  const std::size_t quarter = n / 4;
  std::uint64_t h = 0;
  for (std::uint64_t o = from >= 64 ? from - 64 : 0; o < from; ++o) h = (h << 1) + gear_[*at(o)];
  if (quarter < 64) {
    for (std::size_t i = 0; i < n; ++i) {
      h = (h << 1) + gear_[p[i]];
      if ((h & mask_l) == 0) notes.push_back(Note{from + i, (h & mask_s) == 0});
    }
    return;
  }
  std::uint64_t h1 = 0, h2 = 0, h3 = 0;
  for (std::size_t i = 0; i < 64; ++i) {
    h1 = (h1 << 1) + gear_[p[quarter - 64 + i]];
    h2 = (h2 << 1) + gear_[p[2 * quarter - 64 + i]];
    h3 = (h3 << 1) + gear_[p[3 * quarter - 64 + i]];
  }
  for (std::vector<Note>& l : lanes) l.clear();
  const std::uint8_t* p1 = p + quarter;
  const std::uint8_t* p2 = p + 2 * quarter;
  const std::uint8_t* p3 = p + 3 * quarter;
  for (std::size_t i = 0; i < quarter; ++i) {
    h = (h << 1) + gear_[p[i]];
    h1 = (h1 << 1) + gear_[p1[i]];
    h2 = (h2 << 1) + gear_[p2[i]];
    h3 = (h3 << 1) + gear_[p3[i]];
    if ((h & mask_l) == 0) [[unlikely]]
      notes.push_back(Note{from + i, (h & mask_s) == 0});
    if ((h1 & mask_l) == 0) [[unlikely]]
      lanes[0].push_back(Note{from + quarter + i, (h1 & mask_s) == 0});
    if ((h2 & mask_l) == 0) [[unlikely]]
      lanes[1].push_back(Note{from + 2 * quarter + i, (h2 & mask_s) == 0});
    if ((h3 & mask_l) == 0) [[unlikely]]
      lanes[2].push_back(Note{from + 3 * quarter + i, (h3 & mask_s) == 0});
  }
  for (std::size_t i = 4 * quarter; i < n; ++i) {
    h3 = (h3 << 1) + gear_[p[i]];
    if ((h3 & mask_l) == 0) lanes[2].push_back(Note{from + i, (h3 & mask_s) == 0});
  }
  for (const std::vector<Note>& l : lanes) notes.insert(notes.end(), l.begin(), l.end());
}

}  // namespace engine
