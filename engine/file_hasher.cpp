#include "engine/file_hasher.h"

#include <algorithm>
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
    owner_cv_.notify_all();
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

FileHasher::FileHasher(std::uint64_t work_bytes) : params_(CHUNK_PARAMS) {
  // Large pages make the ring's first touch a fraction of the cost of 4 KiB pages.
  auto ring = platform::PageMemory::map(RING, HUGE_PAGE, true);
  if (!ring) throw std::bad_alloc();
  ring_ = std::move(*ring);
  aligned_ = ring_.data();
  for (Slot& s : slots_) s.notes.reserve(4);
  const std::size_t workers = workers_for(work_bytes);
  noting_.assign(workers, UINT64_MAX);
  threads_.reserve(1 + workers);
  try {
    threads_.emplace_back([this] { guarded([this] { read_files(); }); });
    for (std::size_t i = 0; i < workers; ++i)
      threads_.emplace_back([this, i] { guarded([this, i] { work(i); }); });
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
  reader_cv_.notify_all();
  worker_cv_.notify_all();
  owner_cv_.notify_all();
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

// Under the lock: the search of a piece whose notes begin at `want_from` needs none below it, so
// the units wholly below it are never hashed. `start` is where that piece begins.
void FileHasher::ask_from(std::uint64_t start, std::uint64_t want_from) {
  search_start_ = start;
  want_from_ = want_from;
  next_unit_ = std::max(next_unit_, want_from / UNIT);
  known_ = std::max(known_, want_from);
  wake_at_ = start + params_.max_size;
  read_wake_at_ = want_from;
  hold_ = UINT64_MAX;
  advance_known();
}

// Under the lock: moves `known_` over the units done since, and the window with it, up to the first
// unit whose notes hold a cut for the piece being searched: the piece ends there at the latest, so
// hashing on beyond it before the owner has looked is work for a part of the next piece that no
// search may look at. Whether the owner has something to look at: such a unit, the largest piece's
// end, or the end of the notes of a file that is read to its end.
bool FileHasher::advance_known() {
  const std::uint64_t before = known_;
  const std::uint64_t avg_at = search_start_ + params_.avg_size;
  bool cut = false;
  while (known_ < read_end_ && unit_done(known_ / UNIT)) {
    const std::uint64_t end = std::min((known_ / UNIT + 1) * UNIT, read_end_);
    if (hold_ == UINT64_MAX)
      for (const GearHit& n : slots_[(known_ / UNIT) % UNITS].notes)
        if (n.at >= want_from_ && (n.strong || n.at >= avg_at)) {
          hold_ = end;
          cut = true;
          break;
        }
    known_ = end;
  }
  want_to_ = std::max(want_to_, hold_ == UINT64_MAX ? known_ + AHEAD : hold_);
  if (cut) ++hit_units_;
  return cut || (before < wake_at_ && known_ >= wake_at_) ||
         (before != known_ && read_final() && known_ == read_end_);
}

// Under the lock: every position below can be tested; below the first noted position the search
// hashes for itself and needs only the bytes.
std::uint64_t FileHasher::testable() const {
  return read_end_ < want_from_ ? read_end_ : known_;
}

FileHasher::Outcome FileHasher::hash_file(int fd, const OnPiece& on_piece, std::uint64_t expected_size) {
  if (expected_size <= params_.min_size)
    if (std::optional<Outcome> small = hash_small_file(fd, on_piece)) return std::move(*small);
  const std::uint64_t min = params_.min_size, max = params_.max_size;
  {
    std::lock_guard lock(mutex_);
    fd_ = fd;
    ++generation_;
    read_end_ = 0;
    eof_ = false;
    read_failed_ = false;
    next_unit_ = 0;
    want_to_ = 0;
    known_ = 0;
    next_segment_ = 0;
    whole_end_ = 0;
    tree_.reset();
    pieces_.clear();
    released_ = 0;
    first_piece_to_ = 0;
    for (Slot& s : slots_) s.done_unit = 0;
    for (Segment& s : segments_) s.done = 0;
    ask_from(0, min + GEAR_WINDOW);
  }
  reader_cv_.notify_all();

  std::uint64_t start = 0;     // where the current piece begins
  std::uint64_t tested = min;  // positions below this were tested for this piece
  std::uint64_t local = 0;     // the piece's own gear hash over its first positions
  Seen seen;
  for (;;) {
    std::uint64_t noted = 0;  // every position below can be tested now
    bool at_end = false, failed = false;
    {
      std::unique_lock lock(mutex_);
      owner_cv_.wait(lock, [&] {
        return thread_failed_ || (!pieces_.empty() && pieces_.front().done) || hit_units_ != seen.hit_units ||
               (known_ >= wake_at_ && seen.known < wake_at_) ||
               (read_end_ >= read_wake_at_ && seen.read_end < read_wake_at_) ||
               (read_final() && testable() == read_end_ && !seen.all);
      });
      if (thread_failed_) {
        lock.unlock();
        return failed_outcome();
      }
      if (!deliver(lock, on_piece, false)) return Outcome{Outcome::Kind::Stopped, {}, {}};
      noted = testable();
      const bool all = read_final() && noted == read_end_;
      seen = Seen{read_end_, known_, hit_units_, all};
      at_end = all && eof_;
      failed = all && read_failed_;
    }
    bool cut_any = false;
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
          break;  // more bytes or notes needed
        }
      }
      {
        std::lock_guard lock(mutex_);
        pieces_.push_back(PieceJob{start, *cut, false, false, {}});
      }
      worker_cv_.notify_one();
      // Positions below `noted` stay testable for the next piece: its own first ones it hashes
      // itself, and the notes it reads from there on were made for lower starting points.
      start = *cut;
      tested = start + min;
      local = 0;
      cut_any = true;
    }
    bool window_moved = cut_any;
    {
      std::lock_guard lock(mutex_);
      released_ = pieces_.empty() ? start : pieces_.front().from;
      if (cut_any) {
        ask_from(start, start + min + GEAR_WINDOW);
      } else if (hold_ <= noted) {
        // A held unit was searched without a cut: its cut is at the one position the search
        // tests only together with the next, which the next unit holds.
        hold_ = UINT64_MAX;
        advance_known();
        window_moved = true;
      }
    }
    reader_cv_.notify_one();
    if (window_moved) worker_cv_.notify_one();
  }
}

// Under the lock: hands the hashed pieces at the front to the caller, unlocked while it runs, and
// with `all` waits for every piece cut so far. False when the caller stopped (the hasher is then
// stopped and the lock released) or a worker failed (seen by the caller of this afterwards).
bool FileHasher::deliver(std::unique_lock<std::mutex>& lock, const OnPiece& on_piece, bool all) {
  for (;;) {
    if (all) owner_cv_.wait(lock, [&] { return thread_failed_ || pieces_.empty() || pieces_.front().done; });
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
    if (!pieces_.empty()) {
      released_ = pieces_.front().from;
      reader_cv_.notify_one();
    }
  }
}

FileHasher::Outcome FileHasher::failed_outcome() {
  stop();
  return Outcome{Outcome::Kind::Failed, {}, base::os_error(ENOMEM)};
}

// Under the lock, after the last piece was handed over: waits for the segments and hashes the last.
// The next file's bytes may only come into the ring once no unit of this one is still being noted.
FileHasher::Outcome FileHasher::finish(std::unique_lock<std::mutex>& lock) {
  const std::uint64_t size = read_end_;
  const std::uint64_t segments = size == 0 ? 0 : (size - 1) / BLOCK;
  owner_cv_.wait(lock, [&] { return thread_failed_ || (whole_end_ == segments * BLOCK && !noting_any()); });
  if (thread_failed_) {
    lock.unlock();
    return failed_outcome();
  }
  if (size > 0 && first_piece_to_ == size) return Outcome{Outcome::Kind::Done, first_piece_hash_, {}};
  const std::uint64_t last_from = segments * BLOCK;
  return Outcome{
      Outcome::Kind::Done, tree_.finish_hex({at(last_from), static_cast<std::size_t>(size - last_from)}), {}};
}

// Under the lock: the lowest file offset that some thread still needs in the ring. Every unit
// being noted or still to note lies beyond the start of the piece being searched, and needs the
// GEAR_WINDOW bytes before it.
std::uint64_t FileHasher::lowest_needed() const {
  const std::uint64_t gear_from = search_start_ >= GEAR_WINDOW ? search_start_ - GEAR_WINDOW : 0;
  std::uint64_t lowest = std::min({released_, whole_end_, gear_from});
  for (const std::uint64_t n : noting_) lowest = std::min(lowest, n);
  return lowest;
}

// Under the lock: some worker is noting a unit.
bool FileHasher::noting_any() const {
  return std::any_of(noting_.begin(), noting_.end(), [](std::uint64_t n) { return n != UINT64_MAX; });
}

// Under the lock: a whole-file segment can be taken, that is the file goes on after it (the last
// segment is hashed at the end) and nothing failed.
bool FileHasher::segment_ready() const {
  return !read_failed_ && read_end_ > (next_segment_ + 1) * BLOCK;
}

// Under the lock: the next unit is one the search will ask for soon, and its bytes are read (all
// of them, or the file has ended).
bool FileHasher::unit_ready() const {
  const std::uint64_t from = std::max(next_unit_ * UNIT, want_from_);
  if (from >= want_to_) return false;
  return (next_unit_ + 1) * UNIT <= read_end_ || (read_final() && from < read_end_);
}

FileHasher::PieceJob* FileHasher::untaken_piece() {
  for (PieceJob& p : pieces_)
    if (!p.taken) return &p;
  return nullptr;
}

bool FileHasher::work_ready() {
  return untaken_piece() != nullptr || unit_ready() || segment_ready();
}

// The first cut among positions [tested, upto) of the piece that starts at `start`, or nothing.
std::optional<std::uint64_t> FileHasher::search(std::uint64_t start, std::uint64_t& tested,
                                                std::uint64_t& local, std::uint64_t upto) const {
  if (upto <= tested) return std::nullopt;  // nothing new, or not yet past the minimum size
  const std::array<std::uint64_t, 256>& gear = gear_table();
  const std::uint64_t avg_at = start + params_.avg_size;
  const std::uint64_t warm_end = start + params_.min_size + GEAR_WINDOW;
  std::uint64_t j = tested;
  for (; j < upto && j < warm_end; ++j) {
    local = (local << 1) + gear[*at(j)];
    if ((local & (j < avg_at ? params_.mask_s : params_.mask_l)) == 0) return j;
  }
  // The notes are read here without the lock, and that is safe for two reasons. Every unit read
  // here lies below `upto` <= the `known_` the owner read under the lock, so its worker wrote
  // the notes and then set `done_unit` under the same lock before the owner saw it: the lock orders
  // the writes before these reads. And a slot is only written again for the unit UNITS further on,
  // whose bytes the reader fills only once `lowest_needed()` has passed this unit, that is after
  // the owner moved `search_start_` beyond it, which it does not do while it still searches here
  // (`search_start_` is at most the start of the piece being searched, and that is below `j`).
  // A unit's notes begin where the search of its time wanted them, which is at or below `j`.
  while (j < upto) {
    const std::uint64_t unit = j / UNIT;
    const Slot& slot = slots_[unit % UNITS];
    const std::uint64_t unit_end = std::min((unit + 1) * UNIT, upto);
    for (const GearHit& n : slot.notes) {
      if (n.at < j) continue;
      if (n.at >= unit_end) break;
      if (n.strong || n.at >= avg_at) return n.at;
    }
    j = unit_end;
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
      reader_cv_.wait(lock, [&] { return stop_ || generation_ != generation; });
      if (stop_) return;
      generation = generation_;
      fd = fd_;
    }
    for (std::uint64_t offset = 0;;) {
      {
        std::unique_lock lock(mutex_);
        reader_cv_.wait(lock, [&] { return stop_ || offset + BLOCK <= lowest_needed() + RING; });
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
        // The owner looks at bytes only where it hashes a piece's first positions itself.
        if (read_final() || (offset >= read_wake_at_ && offset - got < read_wake_at_)) owner_cv_.notify_one();
      }
      worker_cv_.notify_one();
      if (err != 0 || end) break;
    }
  }
}

void FileHasher::work(std::size_t worker) {
  Blake3Hasher hasher;
  std::unique_lock lock(mutex_);
  for (;;) {
    PieceJob* piece = nullptr;
    worker_cv_.wait(lock,
                    [&] { return stop_ || (piece = untaken_piece()) || unit_ready() || segment_ready(); });
    if (stop_) return;
    if (piece != nullptr) {
      // A deque keeps its elements in place while others are added at the back, and the owner
      // removes a piece only once it is done, so the reference holds while the lock is let go.
      PieceJob& job = *piece;
      job.taken = true;
      // Whoever was woken for one job leaves the next to another worker.
      if (work_ready()) worker_cv_.notify_one();
      lock.unlock();
      hash_range(hasher, job.from, job.to);
      std::string hash = hasher.finish_hex();
      lock.lock();
      job.hash = std::move(hash);
      job.done = true;
      owner_cv_.notify_one();
    } else if (unit_ready()) {
      const std::uint64_t unit = next_unit_++;
      const std::uint64_t from = std::max(unit * UNIT, want_from_);
      const std::uint64_t to = std::min((unit + 1) * UNIT, read_end_);
      Slot& slot = slots_[unit % UNITS];
      noting_[worker] = from >= GEAR_WINDOW ? from - GEAR_WINDOW : 0;
      if (work_ready()) worker_cv_.notify_one();
      lock.unlock();
      slot.notes.clear();
      note_unit(from, to, slot.notes);
      lock.lock();
      const std::uint64_t lowest = lowest_needed();
      noting_[worker] = UINT64_MAX;
      slot.done_unit = unit + 1;
      // A unit that a cut made needless may have been what held the reader back, or the end of
      // the file.
      if (lowest_needed() != lowest) reader_cv_.notify_one();
      if (advance_known() || (read_final() && !noting_any())) owner_cv_.notify_one();
    } else {
      const std::uint64_t s = next_segment_++;
      if (work_ready()) worker_cv_.notify_one();
      lock.unlock();
      const Blake3Cv cv =
          blake3_segment_cv(std::span<const std::uint8_t, BLAKE3_SEGMENT>(at(s * BLOCK), BLOCK), s);
      lock.lock();
      segments_[s % BLOCKS] = Segment{s + 1, cv};
      const std::uint64_t before = whole_end_;
      for (;;) {
        const std::uint64_t next = whole_end_ / BLOCK;
        const Segment& done = segments_[next % BLOCKS];
        if (done.done != next + 1) break;
        tree_.push(done.cv);
        whole_end_ += BLOCK;
      }
      if (whole_end_ != before) {
        reader_cv_.notify_one();
        if (eof_) owner_cv_.notify_one();  // only the end of a file waits for the segments
      }
    }
  }
}

// The notes of [from, to), the gear hash warmed up on the bytes before `from` (which may lie at
// the ring's other end). A unit never wraps round the ring.
void FileHasher::note_unit(std::uint64_t from, std::uint64_t to, std::vector<GearHit>& notes) const {
  const std::array<std::uint64_t, 256>& gear = gear_table();
  std::uint64_t h = 0;
  for (std::uint64_t o = from >= GEAR_WINDOW ? from - GEAR_WINDOW : 0; o < from; ++o)
    h = (h << 1) + gear[*at(o)];
  gear_hits({at(from), static_cast<std::size_t>(to - from)}, h, from, notes);
}

}  // namespace engine
