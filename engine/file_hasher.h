#pragma once
// Cuts and hashes the files of a scan with the work spread over threads, each byte copied once (by
// the kernel, into a ring buffer) and hashed where it lies:
//   - a reader fills the ring block by block (CHUNK_READ_SIZE each);
//   - a pool of workers takes, in this order of urgency: the BLAKE3 hash of a piece whose cut is
//     known; the gear hash of a unit (a part of a block) that the cut-point search will need, which
//     notes every position where it meets the weaker mask (and whether it meets the stronger one
//     too); the chaining value of a segment of the whole file (see blake3_tree.h);
//   - the calling thread resolves the cut points in file order from those notes, hands each piece
//     to the pool, and hands the hashed pieces to the caller in file order;
//   - at the file's end it folds the segments' chaining values and hashes the last segment.
// How much each kind of work needs differs from machine to machine (the gear hash runs at 0.65 to
// 5 GB/s a thread, BLAKE3 at 1.7 to 6.7 GB/s), so no thread is tied to one kind: whichever is the
// limit gets every free worker. The pool's size comes from the cores and the bytes to read.
//
// No cut can come before a piece's smallest size, so the gear hash is only run where the search
// can look: the calling thread asks for units a short way ahead of its search, and once it finds a
// cut, the units before the next piece's smallest size are never hashed. That keeps the gear work
// to what a chunker on one thread does, less what the workers had already taken when the cut was
// found.
//
// The gear hash's masked bits depend only on the last GEAR_WINDOW bytes, so a position's note made
// from the bytes around it equals what the chunker computes from the piece's own start, except for
// the first GEAR_WINDOW positions of a piece's search, which the resolver hashes itself. The cuts
// are therefore exactly the chunker's (`cut_point` and `Chunker` hold the same rules), pieces come
// in the same order, and a read error ends the sequence after the same pieces as there.
//
// The ring, the notes and the threads are made once per scan and reused for every file.
//
// Thread rules: one thread (the owner) calls `hash_file` and `stop`; the callback runs on it. The
// other threads are the hasher's own, started by the constructor and ended by `stop`.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/blake3_hex.h"
#include "engine/blake3_tree.h"
#include "engine/chunker.h"
#include "platform/page_memory.h"

namespace engine {

class FileHasher {
 public:
  struct Outcome {
    enum class Kind { Done, Stopped, ReadError, Failed } kind = Kind::Done;
    std::string digest;  // Done: the whole file's digest text
    base::Error error;   // ReadError, Failed
  };
  // (offset, length, piece hash) -> whether to go on.
  using OnPiece = std::function<bool(std::uint64_t, std::size_t, const std::string&)>;

  // `work_bytes`: about how many bytes the files to come hold, so that a little work starts few
  // threads. Throws std::bad_alloc when the ring cannot be mapped and std::system_error when a
  // thread cannot start.
  explicit FileHasher(std::uint64_t work_bytes = UINT64_MAX);
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Ends the threads; after this the object only waits to be destroyed. The caller must call it
  // before closing a descriptor that the reader may still be reading.
  void stop();

  // Cuts and hashes the file open on `fd` from its current position to its end. After an outcome
  // other than Done the hasher is stopped. `expected_size`: what the file's metadata says is left
  // to read; a file no longer than the smallest piece is one piece, which the calling thread reads
  // and hashes itself when it turns out as short as that, since handing it through the threads
  // costs more than the work.
  Outcome hash_file(int fd, const OnPiece& on_piece, std::uint64_t expected_size = UINT64_MAX);

  // The number of workers a hasher for `work_bytes` starts on this machine.
  static std::size_t workers_for(std::uint64_t work_bytes);

 private:
  static constexpr std::size_t BLOCK = CHUNK_READ_SIZE;
  // The gear hash's share of a block: small enough that the search asks for little beyond a cut,
  // large enough that taking one costs nothing next to hashing it.
  static constexpr std::size_t UNIT = BLOCK / 8;
  // How far ahead of its search the resolver asks for gear hashes: enough units for several
  // workers at once; more would be hashed in vain whenever a cut is found.
  static constexpr std::size_t AHEAD = 4 * UNIT;
  // The largest piece and as much read ahead, so that several pieces are hashed at once. Each scan
  // touches all of it for the first time, which costs far more than the copies into it when the
  // kernel has to gather the large pages first, so it is no larger.
  static constexpr std::size_t RING = 32u << 20;
  static constexpr std::size_t BLOCKS = RING / BLOCK;
  static constexpr std::size_t UNITS = RING / UNIT;
  static constexpr std::size_t MAX_WORKERS = 7;
  static constexpr std::size_t HUGE_PAGE = 2u << 20;
  static_assert(RING % BLOCK == 0 && BLOCK % UNIT == 0 && RING >= 2 * CHUNK_PARAMS.max_size);
  // A whole-file segment is one block, so it never wraps round the ring.
  static_assert(BLOCK == BLAKE3_SEGMENT);
  // A position that meets the stronger mask meets the weaker one, so noting the weaker finds both.
  static_assert((CHUNK_PARAMS.mask_s & CHUNK_PARAMS.mask_l) == CHUNK_PARAMS.mask_l);
  static_assert(CHUNK_PARAMS.min_size >= GEAR_WINDOW && UNIT >= 16 * GEAR_WINDOW);

  // The notes of one unit of the ring, from where the search wanted them to the unit's end. `notes`
  // is written without the lock by the one worker that took the unit, and published by setting
  // `done_unit` under the lock; see `search` for why the resolver may read it without the lock.
  struct Slot {
    std::uint64_t done_unit = 0;  // unit number + 1 whose notes these are, 0 for none
    std::vector<GearHit> notes;
  };
  // A whole-file segment's chaining value, written by the worker that took it before it sets
  // `done` under the lock; read under the lock only.
  struct Segment {
    std::uint64_t done = 0;  // segment number + 1 whose value this is, 0 for none
    Blake3Cv cv{};
  };
  // A piece whose cut is known. `hash` is written by the worker that took it before it sets `done`
  // under the lock; the owner reads it after seeing `done` under the lock.
  struct PieceJob {
    std::uint64_t from = 0, to = 0;
    bool taken = false, done = false;
    std::string hash;
  };
  // What the resolver last saw of the shared state, so that it sleeps until something changed.
  struct Seen {
    std::uint64_t read_end = 0, known = 0, hit_units = 0;
    bool all = false;
  };

  template <class F>
  void guarded(F body);
  std::optional<Outcome> hash_small_file(int fd, const OnPiece& on_piece);
  Outcome failed_outcome();
  Outcome finish(std::unique_lock<std::mutex>& lock);
  bool read_final() const { return eof_ || read_failed_; }
  bool unit_done(std::uint64_t unit) const { return slots_[unit % UNITS].done_unit == unit + 1; }
  std::uint64_t lowest_needed() const;
  bool segment_ready() const;
  bool unit_ready() const;
  bool work_ready();
  bool noting_any() const;
  PieceJob* untaken_piece();
  const std::uint8_t* at(std::uint64_t offset) const { return aligned_ + offset % RING; }
  std::optional<std::uint64_t> search(std::uint64_t start, std::uint64_t& tested, std::uint64_t& local,
                                      std::uint64_t upto) const;
  void hash_range(Blake3Hasher& hasher, std::uint64_t from, std::uint64_t to) const;
  bool deliver(std::unique_lock<std::mutex>& lock, const OnPiece& on_piece, bool all);
  void ask_from(std::uint64_t start, std::uint64_t want_from);
  bool advance_known();
  std::uint64_t testable() const;
  void read_files();
  void work(std::size_t worker);
  void note_unit(std::uint64_t from, std::uint64_t to, std::vector<GearHit>& notes) const;

  const ChunkerParams params_;
  platform::PageMemory ring_;
  std::uint8_t* aligned_ = nullptr;  // the ring's start
  Slot slots_[UNITS];
  Segment segments_[BLOCKS];

  // Every field below is read and written under `mutex_` only. Which thread writes each:
  //   owner (at the start of a file): fd_, generation_, and the reset of every counter;
  //   reader: read_end_, eof_, read_failed_, read_error_;
  //   workers: next_unit_ (each takes the next unit), noting_ (each its own entry), Slot::done_unit,
  //     and known_, want_to_, hold_ and hit_units_ (whichever worker completes a run of consecutive
  //     units moves them); next_segment_, and tree_ and whole_end_ (likewise for segments); PieceJob::taken,
  //     ::done, ::hash;
  //   owner: pieces_ (adds and removes), released_, search_start_, want_from_, wake_at_,
  //     read_wake_at_, and the jumps of next_unit_ and known_ over units no search needs;
  //   any thread: stop_ (the owner), thread_failed_ (a worker that ran out of memory).
  // Each kind of thread sleeps on its own condition variable, woken by the changes it waits for.
  std::mutex mutex_;
  std::condition_variable owner_cv_;   // what the search can use, pieces, the last segments
  std::condition_variable reader_cv_;  // lowest_needed(), stop_
  std::condition_variable worker_cv_;  // new work of any kind, stop_
  bool stop_ = false;
  bool thread_failed_ = false;
  std::uint64_t generation_ = 0;
  int fd_ = -1;
  std::uint64_t read_end_ = 0;
  bool eof_ = false;
  bool read_failed_ = false;
  base::Error read_error_;
  std::uint64_t next_unit_ = 0;  // the next unit a worker notes
  // By worker: the lowest offset whose bytes the unit it is noting reads, or UINT64_MAX. A cut may
  // make that unit needless while it is noted; its bytes and its slot stay its own until it is done,
  // also when the search has gone on or the next file begins.
  std::vector<std::uint64_t> noting_;
  std::uint64_t want_from_ = 0;      // the search needs no notes below this
  std::uint64_t want_to_ = 0;        // nor, yet, at or beyond this
  std::uint64_t known_ = 0;          // the notes from want_from_ on are done up to here
  std::uint64_t hit_units_ = 0;      // how many units with a cut for the piece known_ has passed
  std::uint64_t hold_ = UINT64_MAX;  // the window waits here for the owner to cut
  std::uint64_t search_start_ = 0;   // the start of the piece being searched
  std::uint64_t wake_at_ = 0;        // the owner looks once known_ gets here (the largest piece)...
  std::uint64_t read_wake_at_ = 0;   // ... or read_end_ here (the positions it hashes itself)
  std::uint64_t next_segment_ = 0;   // the next whole-file segment a worker takes
  std::uint64_t whole_end_ = 0;      // every segment below is pushed into tree_
  Blake3Tree tree_;
  std::deque<PieceJob> pieces_;  // cut but not yet handed to the caller, in file order
  std::uint64_t released_ = 0;   // no piece still to hand over needs bytes below
  // The owner's alone: the first piece handed over of the current file. A file of one piece has
  // that piece's hash as its digest, which spares hashing it twice.
  std::uint64_t first_piece_to_ = 0;
  std::string first_piece_hash_;
  std::vector<std::thread> threads_;
};

}  // namespace engine
