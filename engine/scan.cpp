#include "engine/scan.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/saturating.h"
#include "engine/blake3_hex.h"
#include "engine/chunker.h"
#include "engine/installed.h"
#include "platform/file_io.h"
#include "platform/game_folder.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

bool is_hex_name(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A 64-byte name of hex digits is valid text as it stands, and a name with bytes that are not
// text cannot be one, so the raw bytes decide exactly as the decoded name would.
void list_chunk_store(const platform::GameFolder& folder, ChunkSources& sources) {
  auto names = folder.list(CHUNK_STORE);
  if (!names) return;
  const std::string store = folder.text_of(CHUNK_STORE);
  for (std::string& name : *names) {
    if (is_hex_name(name)) sources.try_emplace(name, ChunkSource::stored(store + "/" + name));
  }
}

// Cuts and hashes files with the work spread over threads, each byte copied once (by the kernel,
// into a ring buffer) and hashed where it lies:
//   - a reader fills the ring block by block (CHUNK_READ_SIZE each);
//   - GEAR_THREADS workers run the gear hash over whole blocks and note every position where it
//     meets the weaker mask (and whether it meets the stronger one too);
//   - a worker hashes the whole file as the blocks arrive;
//   - the calling thread resolves the cut points in file order from those notes and hashes each
//     piece in place, then hands it to the caller.
// The gear hash's masked bits depend only on the last `warm_` bytes, so a position's note made from
// the bytes around it equals what the chunker computes from the piece's own start, except for the
// first `warm_` positions of a piece's search, which the resolver hashes itself. The cuts are
// therefore exactly the chunker's (`cut_point` and `Chunker` hold the same rules), pieces come in
// the same order, and a read error ends the sequence after the same pieces as there.
//
// The ring, the notes and the threads are made once per scan and reused for every file.
class FileHasher {
 public:
  struct Outcome {
    enum class Kind { Done, Stopped, ReadError, Failed } kind = Kind::Done;
    std::string digest;  // Done: the whole file's digest text
    base::Error error;   // ReadError, Failed
  };
  // (offset, length, piece hash) -> whether to go on.
  using OnPiece = std::function<bool(std::uint64_t, std::size_t, const std::string&)>;

  FileHasher() : params_(CHUNK_PARAMS), gear_(gear_table()) {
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
  ~FileHasher() {
    stop();
    ::munmap(ring_, RING + HUGE_PAGE);
  }
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Ends the threads; after this the object only waits to be destroyed. The caller must call it
  // before closing a descriptor that the reader may still be reading.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  // Cuts and hashes the file open on `fd` from its current position to its end. After an outcome
  // other than Done the hasher is stopped.
  Outcome hash_file(int fd, const OnPiece& on_piece) {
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

 private:
  static constexpr std::size_t BLOCK = CHUNK_READ_SIZE;
  static constexpr std::size_t RING = 32u << 20;  // the largest piece and as much again read ahead
  static constexpr std::size_t BLOCKS = RING / BLOCK;
  static constexpr std::size_t GEAR_THREADS = 2;
  static constexpr std::size_t HUGE_PAGE = 2u << 20;
  static_assert(RING % BLOCK == 0 && RING >= 2 * CHUNK_PARAMS.max_size);
  // A position that meets the stronger mask meets the weaker one, so noting the weaker finds both.
  static_assert((CHUNK_PARAMS.mask_s & CHUNK_PARAMS.mask_l) == CHUNK_PARAMS.mask_l);

  struct Note {
    std::uint64_t at;  // the cut would fall before this byte
    bool strong;       // meets mask_s as well as mask_l
  };
  struct Slot {
    std::uint64_t done_block = 0;  // block number + 1 whose notes these are, 0 for none
    std::vector<Note> notes;
  };

  template <class F>
  void guarded(F body) {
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

  Outcome failed_outcome() {
    stop();
    return Outcome{Outcome::Kind::Failed, {}, base::os_error(ENOMEM)};
  }

  Outcome finish() {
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
  bool all_noted() const { return (eof_ || read_failed_) && noted_end_ == read_end_; }

  // Under the lock: the lowest file offset that some thread still needs in the ring.
  std::uint64_t lowest_needed() const {
    const std::uint64_t gear_from = noted_end_ >= 64 ? noted_end_ - 64 : 0;
    return std::min({released_, whole_end_, gear_from});
  }

  const std::uint8_t* at(std::uint64_t offset) const { return aligned_ + offset % RING; }

  // The first cut among positions [tested, upto) of the piece that starts at `start`, or nothing.
  std::optional<std::uint64_t> search(std::uint64_t start, std::uint64_t& tested, std::uint64_t& local,
                                      std::uint64_t upto) const {
    if (upto <= tested) return std::nullopt;  // nothing new, or not yet past the minimum size
    const std::uint64_t avg_at = start + params_.avg_size;
    const std::uint64_t warm_end = start + params_.min_size + warm_;
    std::uint64_t j = tested;
    for (; j < upto && j < warm_end; ++j) {
      local = (local << 1) + gear_[*at(j)];
      if ((local & (j < avg_at ? params_.mask_s : params_.mask_l)) == 0) return j;
    }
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

  std::string hash_range(std::uint64_t from, std::uint64_t to) {
    piece_.reset();
    const std::size_t first = std::min<std::uint64_t>(to - from, RING - from % RING);
    piece_.update({at(from), first});
    if (to - from > first) piece_.update({aligned_, static_cast<std::size_t>(to - from - first)});
    return piece_.finish_hex();
  }

  // Waits for the next file; false when the hasher stops.
  bool next_file(std::uint64_t& generation) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return stop_ || generation_ != generation; });
    if (stop_) return false;
    generation = generation_;
    return true;
  }

  void read_files() {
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

  void hash_whole_files() {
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

  void note_blocks() {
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
  void note_block(std::uint64_t from, std::uint64_t to, std::vector<Note>& notes) const {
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

  const ChunkerParams params_;
  const std::array<std::uint64_t, 256>& gear_;
  std::size_t warm_ = 64;
  std::uint8_t* ring_ = nullptr;
  std::uint8_t* aligned_ = nullptr;
  Slot slots_[BLOCKS];
  Blake3Hasher whole_;  // the whole-file worker's between the start of a file and whole_done_
  Blake3Hasher piece_;  // the calling thread's

  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool thread_failed_ = false;
  std::uint64_t generation_ = 0;
  int fd_ = -1;
  std::uint64_t read_end_ = 0;
  bool eof_ = false;
  bool read_failed_ = false;
  base::Error read_error_;
  std::uint64_t next_note_ = 0;  // the next block a gear worker takes
  std::uint64_t noted_end_ = 0;  // every byte below has its notes
  std::uint64_t whole_end_ = 0;
  bool whole_done_ = false;
  std::uint64_t released_ = 0;  // the calling thread is done with every byte below
  std::vector<std::thread> threads_;
};

struct Queued {
  const std::string* path;
  const FileEntry* entry;  // the new manifest's, or nothing for a file of the previous one only
  std::string file;
  Stamp stamp;
};

base::Error cancelled_in_io() {
  return ManifestError::io(base::Error("cancelled")).to_error();
}

// The stamps of the new manifest's paths, taken on a few threads of their own while the calling
// thread reads "installed.json". Each is the very stamp the trust pass would take (beneath the
// game folder, no link followed), and the pass uses them in its own order, so only the moment of
// each query moves earlier.
class StampPrefetch {
 public:
  StampPrefetch(const platform::GameFolder& folder, const std::vector<const FileEntry*>& files)
      : folder_(folder), files_(files), stamps_(files.size()) {
    try {
      for (std::size_t i = 0; i < THREADS && (i + 1) * BLOCK < files.size(); ++i)
        threads_.emplace_back([this] { take_all(); });
    } catch (const std::system_error&) {
      // Fewer threads, or none: the calling thread takes what is left in `wait`.
    }
  }
  ~StampPrefetch() {
    next_.store(SIZE_MAX / 2);
    join();
  }
  StampPrefetch(const StampPrefetch&) = delete;
  StampPrefetch& operator=(const StampPrefetch&) = delete;

  // Every stamp, in the order of the files given; nothing for a path that counts as absent.
  const std::vector<std::optional<Stamp>>& wait() {
    take_all();
    join();
    return stamps_;
  }

 private:
  static constexpr std::size_t THREADS = 3;
  static constexpr std::size_t BLOCK = 256;

  void take_all() {
    platform::GameFolder::StatusReader reader(folder_);
    for (;;) {
      const std::size_t from = next_.fetch_add(BLOCK);
      if (from >= files_.size()) return;
      const std::size_t to = std::min(files_.size(), from + BLOCK);
      for (std::size_t i = from; i < to; ++i) {
        const std::string& path = files_[i]->path;
        if (is_safe_manifest_path(path)) stamps_[i] = stamp_at(reader, path);
      }
    }
  }
  void join() {
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
  }

  const platform::GameFolder& folder_;
  const std::vector<const FileEntry*>& files_;
  std::vector<std::optional<Stamp>> stamps_;
  std::atomic<std::size_t> next_{0};
  std::vector<std::thread> threads_;
};

// In ascending byte-wise order of their paths, entries that share a path in manifest order.
template <class Entry>
void sort_by_path(std::vector<Entry*>& files) {
  std::stable_sort(files.begin(), files.end(), [](Entry* a, Entry* b) { return a->path < b->path; });
}

base::Result<ScanResult> scan(const platform::GameFolder& folder, const std::vector<FileEntry>& files,
                              bool repair, const std::atomic<bool>& cancel, ProgressReporter& reporter,
                              InstalledReader* reader, ChunkSources& sources,
                              std::unordered_set<std::string>& unchanged) {
  // The new-file index: the later entry of a path is the one that counts.
  std::vector<const FileEntry*> fresh;
  fresh.reserve(files.size());
  for (const FileEntry& f : files) fresh.push_back(&f);
  sort_by_path(fresh);
  // One entry per path: the later one.
  std::size_t unique = 0;
  for (const FileEntry* f : fresh) {
    if (unique > 0 && fresh[unique - 1]->path == f->path)
      fresh[unique - 1] = f;
    else
      fresh[unique++] = f;
  }
  fresh.resize(unique);

  // Their metadata is read while the previous state is.
  const fs::path& dir = folder.path();
  StampPrefetch prefetch(folder, fresh);
  // Its chunk hashes and stamps move into the result as the trust pass goes; nothing else reads them.
  std::optional<Installed> previous;
  if (!repair) previous = reader != nullptr ? reader->take() : read_installed(folder);

  list_chunk_store(folder, sources);

  std::vector<FileEntry*> before;
  if (previous) {
    before.reserve(previous->manifest.files.size());
    for (FileEntry& f : previous->manifest.files) {
      // "installed.json" is on disk where anything may have changed it; only paths that stay
      // inside the folder are ever opened.
      if (is_safe_manifest_path(f.path)) before.push_back(&f);
    }
    sort_by_path(before);
  }
  // Previous entries whose path the new manifest has too; the others are the files that left it.
  std::vector<bool> kept(previous ? previous->manifest.files.size() : 0, false);
  std::size_t chunk_count = 0;
  for (const FileEntry* f : fresh) chunk_count += f->chunks.size();
  sources.reserve(sources.size() + chunk_count);
  Stamps stamps;
  stamps.reserve(fresh.size());
  unchanged.reserve(fresh.size());

  const std::vector<std::optional<Stamp>>& fresh_stamps = prefetch.wait();
  std::vector<Queued> queue;
  std::uint64_t total = 0;
  // The path list is the sorted union of both lists, walked in one pass.
  for (std::size_t i = 0, j = 0; i < fresh.size() || j < before.size();) {
    const FileEntry* now_entry = nullptr;
    FileEntry* before_entry = nullptr;  // the first previous entry of the path
    std::optional<Stamp> now;
    const bool in_fresh = i < fresh.size() && (j == before.size() || !(before[j]->path < fresh[i]->path));
    const bool in_before = j < before.size() && (i == fresh.size() || !(fresh[i]->path < before[j]->path));
    if (in_before) {
      before_entry = before[j];
      for (; j < before.size() && before[j]->path == before_entry->path; ++j)
        if (in_fresh) kept[static_cast<std::size_t>(before[j] - previous->manifest.files.data())] = true;
    }
    if (in_fresh) {
      now_entry = fresh[i];
      now = fresh_stamps[i++];
    } else {
      now = stamp_at(folder, before_entry->path);
    }
    const std::string& p = now_entry != nullptr ? now_entry->path : before_entry->path;
    if (!now) continue;  // missing, unreadable metadata, or written before 1970: counts as absent
    std::string file = join_manifest_text(dir, p);
    const auto stamp = before_entry != nullptr ? previous->stamps.find(p) : Stamps::iterator{};
    if (before_entry != nullptr && stamp != previous->stamps.end() && stamp->second == *now) {
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < before_entry->chunks.size(); ++k) {
        Chunk& c = before_entry->chunks[k];
        // A key that is already there is not moved from.
        const auto [it, added] = sources.try_emplace(std::move(c.hash));
        // The last source of the file takes its text over instead of a copy.
        const bool last = k + 1 == before_entry->chunks.size();
        if (added) it->second = ChunkSource::in_file(last ? std::move(file) : file, at);
        at += c.size;
      }
      if (now_entry != nullptr && now_entry->hash == before_entry->hash) {
        unchanged.insert(p);
        stamps.insert(previous->stamps.extract(stamp));
      }
      continue;
    }
    total = base::add_saturating(total, now->size);
    queue.push_back(Queued{&p, now_entry, std::move(file), *now});
  }

  reporter.start_phase("scan", total);

  std::unique_ptr<FileHasher> hasher;
  std::uint64_t done = 0;
  for (const Queued& q : queue) {
    // O_NONBLOCK changes nothing for a regular file; a FIFO in a file's place then reads as empty
    // instead of blocking the job where no cancel can reach it.
    auto fd = folder.open_read(*q.path);
    if (!fd) return base::fail(fd.error());
    // Opening a folder for reading succeeds here, unlike on other systems; refuse it as the open
    // itself so that a folder in a file's place fails the same way everywhere.
    auto st = platform::status_of(fd->get());
    if (!st) return base::fail(st.error());
    if (S_ISDIR(st->st_mode)) return base::fail(base::os_error(EISDIR));

    if (!hasher) hasher = std::make_unique<FileHasher>();
    bool was_cancelled = false;
    const FileHasher::Outcome outcome =
        hasher->hash_file(fd->get(), [&](std::uint64_t offset, std::size_t length, const std::string& h) {
          if (cancel.load()) {
            was_cancelled = true;
            return false;
          }
          const auto [it, added] = sources.try_emplace(h);
          if (added) it->second = ChunkSource::in_file(q.file, offset);
          done = base::add_saturating(done, length);
          reporter.report_progress("scan", done, total, false);
          return true;
        });
    switch (outcome.kind) {
      case FileHasher::Outcome::Kind::Stopped:
        if (was_cancelled) return base::fail(cancelled_in_io());
        return base::fail(base::os_error(ECANCELED));  // not reached: only the callback stops
      case FileHasher::Outcome::Kind::ReadError:
        return base::fail(ManifestError::io(outcome.error).to_error());
      case FileHasher::Outcome::Kind::Failed: return base::fail(outcome.error);
      case FileHasher::Outcome::Kind::Done: {
        if (q.entry != nullptr && q.entry->hash == outcome.digest) {
          unchanged.insert(*q.path);
          stamps.emplace(*q.path, q.stamp);
        }
        break;
      }
    }
  }
  hasher.reset();

  if (cancel.load()) return base::fail("cancelled");
  std::optional<std::vector<std::string>> previous_paths;
  if (!repair) {
    previous_paths.emplace();
    if (previous) {
      for (std::size_t k = 0; k < previous->manifest.files.size(); ++k) {
        const std::string& path = previous->manifest.files[k].path;
        // A path that would leave the folder is never deleted, so it need not be handed on.
        if (!kept[k] && is_safe_manifest_path(path)) previous_paths->push_back(path);
      }
    }
  }
  return ScanResult{std::move(sources), std::move(unchanged), std::move(reporter), std::move(previous_paths),
                    std::move(stamps)};
}

}  // namespace

base::Result<ScanResult> scan_install_dir(const platform::GameFolder& folder,
                                          const std::vector<FileEntry>& files, bool repair,
                                          const std::atomic<bool>& cancel, ProgressReporter reporter,
                                          InstalledReader* previous) {
  ChunkSources sources;
  std::unordered_set<std::string> unchanged;
  // Memory and threads are the only things here that throw; they end the scan as errors.
  return base::without_throws(
      [&] { return scan(folder, files, repair, cancel, reporter, previous, sources, unchanged); });
}

}  // namespace engine
