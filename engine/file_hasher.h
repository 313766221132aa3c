#pragma once
// Cuts and hashes the files of a scan with the work spread over threads, each byte copied once (by
// the kernel, into a ring buffer) and hashed where it lies:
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
//
// Thread rules: one thread (the owner) calls `hash_file` and `stop`; the callback runs on it. The
// worker threads are the hasher's own, started by the constructor and ended by `stop`.
#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/blake3_hex.h"
#include "engine/chunker.h"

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

  // Throws std::bad_alloc when the ring cannot be mapped and std::system_error when a thread
  // cannot start.
  FileHasher();
  ~FileHasher();
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Ends the threads; after this the object only waits to be destroyed. The caller must call it
  // before closing a descriptor that the reader may still be reading.
  void stop();

  // Cuts and hashes the file open on `fd` from its current position to its end. After an outcome
  // other than Done the hasher is stopped.
  Outcome hash_file(int fd, const OnPiece& on_piece);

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
  // The notes of one block of the ring. `notes` is written without the lock by the one gear worker
  // that took the block, and published by setting `done_block` under the lock; see `search` for why
  // the resolver may read it without the lock.
  struct Slot {
    std::uint64_t done_block = 0;  // block number + 1 whose notes these are, 0 for none
    std::vector<Note> notes;
  };

  template <class F>
  void guarded(F body);
  Outcome failed_outcome();
  Outcome finish();
  bool all_noted() const;
  std::uint64_t lowest_needed() const;
  const std::uint8_t* at(std::uint64_t offset) const { return aligned_ + offset % RING; }
  std::optional<std::uint64_t> search(std::uint64_t start, std::uint64_t& tested, std::uint64_t& local,
                                      std::uint64_t upto) const;
  std::string hash_range(std::uint64_t from, std::uint64_t to);
  bool next_file(std::uint64_t& generation);
  void read_files();
  void hash_whole_files();
  void note_blocks();
  void note_block(std::uint64_t from, std::uint64_t to, std::vector<Note>& notes) const;

  const ChunkerParams params_;
  const std::array<std::uint64_t, 256>& gear_;
  std::size_t warm_ = 64;
  std::uint8_t* ring_ = nullptr;
  std::uint8_t* aligned_ = nullptr;
  Slot slots_[BLOCKS];
  Blake3Hasher whole_;  // the whole-file worker's between the start of a file and whole_done_
  Blake3Hasher piece_;  // the calling thread's

  // Every field below is read and written under `mutex_` only. Which thread writes each:
  //   owner (at the start of a file): fd_, generation_, and the reset of every counter;
  //   reader: read_end_, eof_, read_failed_, read_error_;
  //   gear workers: next_note_ (each takes the next block), noted_end_ (whichever worker completes
  //     a run of consecutive noted blocks moves it), Slot::done_block;
  //   whole-file worker: whole_end_, whole_done_;
  //   owner: released_;
  //   any thread: stop_ (the owner), thread_failed_ (a worker that ran out of memory).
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

}  // namespace engine
