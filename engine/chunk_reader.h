#pragma once
// The rebuild's reader (engine/rebuild.h): the chunks of the files to rebuild, in rebuild order,
// read from where they lie and checked against their hashes on a thread of its own, a few chunks
// ahead of the builder. Reading ahead has no effect of its own: every outcome, a failure included,
// reaches the builder in order and only acts when the builder gets to that chunk.
//
// Threads: the reader's own, started by the constructor and ended by the destructor (which also
// closes the arrivals it may wait on); one other thread, the builder, calls the members.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "engine/chunk_arrivals.h"
#include "engine/manifest.h"
#include "engine/pipeline.h"
#include "engine/scan.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

// Chunks cut with the engine's parameters are at most this long; a manifest that declares a longer
// one is refused rather than trusted with an allocation of its choosing.
inline constexpr std::uint64_t MAX_CHUNK_SIZE = 16u << 20;

// How the rebuild ends when the job gave up on it, or when the download ended without a chunk it
// needs: the job then ends with the download's own error, so this text is never shown.
inline constexpr std::string_view REBUILD_ABANDONED = "the rebuild was abandoned";

class ChunkReader {
 public:
  // What the reader reads, all of it the rebuild's, which outlives the reader.
  struct Plan {
    const platform::GameFolder& folder;
    const ChunkSources& sources;              // where the scan found chunks
    const std::vector<const Chunk*>& chunks;  // of all files, in rebuild order
    const std::vector<bool>& movable;         // chunk i alone makes its file and is not needed after it
    std::size_t largest = 0;                  // the longest chunk not above `MAX_CHUNK_SIZE`
    const std::unordered_map<Hash, std::size_t>& awaited;  // chunk hash -> place in the download list
    ChunkArrivals* arrivals = nullptr;                     // the download's, when it runs beside
  };

  // One chunk read: its bytes in the slot `slot` (`data`), or the step's error for it.
  struct Item {
    std::size_t slot = 0;
    bool ok = true;
    base::Error error;                              // !ok: the step's error for this chunk
    std::optional<std::string> corrupt_store_file;  // a store file to remove before failing
    // ok: a store file that may become the part file as it is (see `movable`), and the file it
    // must be. Both are paths below the game folder.
    std::string movable;
    platform::FileIdentity movable_identity;
  };

  explicit ChunkReader(const Plan& plan);
  ~ChunkReader();
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // The next chunk in rebuild order; nothing when the reader ran out of memory. After a failed
  // item nothing more comes.
  std::optional<Item> next() { return full_.pop(); }
  std::uint8_t* data(std::size_t slot) { return slots_[slot].get(); }
  // The builder is done with the slot's bytes.
  void release(std::size_t slot) { free_.push(slot); }

 private:
  static constexpr std::size_t SLOTS = 3;

  void run();
  void read_all();
  // Where chunk `c` lies: its source as the scan found it, or the store file the download is
  // making. Nothing for a chunk that has neither, or whose download never came.
  struct Where {
    std::string path;  // below the folder
    std::uint64_t offset = 0;
    bool stored = false;
    // Checked against its hash by this job's download, which made this file: still checked when
    // the store file opened is that very file.
    std::optional<platform::FileIdentity> made;
  };
  // Why a chunk cannot be used: the step's error, and a store file to remove before failing when
  // its bytes are not those its name promises.
  struct Failure {
    base::Error error;
    std::optional<std::string> corrupt_store_file;
  };
  template <class T>
  using Outcome = std::expected<T, Failure>;
  static std::unexpected<Failure> failure(base::Error e) {
    return std::unexpected(Failure{std::move(e), {}});
  }
  // What reading a source found besides its bytes.
  struct Read {
    bool checked = false;    // this job's download checked this very file: no hashing needed
    bool sole_name = false;  // a regular file with no other name
  };

  Item read_chunk(const Chunk& c, std::size_t slot, bool movable);
  Outcome<Where> locate(const Chunk& c) const;
  static Outcome<Read> read_store_file(const platform::Fd& fd, const Where& where, const Chunk& c,
                                       std::uint8_t* into);
  static Outcome<Read> read_in_file(const platform::Fd& fd, const Where& where, const Chunk& c,
                                    std::uint8_t* into);
  static Failure corrupt(const Chunk& c, const Where& where);

  Plan plan_;
  std::string store_prefix_;  // the chunk store's path below the folder, and "/"
  std::unique_ptr<std::uint8_t[]> slots_[SLOTS];
  BoundedQueue<std::size_t> free_{SLOTS};
  BoundedQueue<Item> full_{SLOTS};
  std::thread thread_;
};

}  // namespace engine
