#pragma once
// The work on one fetched chunk object once its body is whole: decompressed as one zstd frame into
// a buffer of the chunk's size, hashed against the chunk's hash and, only when it is the chunk,
// stored in the chunk store, written under "<hash>.tmp" and renamed to the hash, so that a store
// name always holds its chunk's bytes. It runs on threads of the download's own (`CheckWorkers`),
// each with a decompression context of its own.
#include <zstd.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "engine/buffer_pool.h"
#include "engine/manifest.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

// What the check of one attempt's body found.
struct CheckedChunk {
  enum class Kind { Stored, AttemptFailed, StoreFailed };
  Kind kind = Kind::Stored;
  // AttemptFailed: "out of memory", the zstd error name or "кусок {hash} пришёл испорченным";
  // StoreFailed: the system error of the store's write or rename.
  base::Error error;
  std::string path;             // Stored: the store file's path as `store.text_of` names it
  platform::FileIdentity made;  // Stored: the file the download made
};

// Decompresses `body` into `out` with `dctx` (the calling thread's; null when it could not be
// made, which fails as "out of memory"), checks it and, when it is `chunk`, stores it in `store`
// (the chunk store, opened beneath its game folder). A planted link at either name is replaced,
// never followed.
CheckedChunk check_and_store(ZSTD_DCtx* dctx, const Chunk& chunk, const Buffer& body, Buffer& out,
                             const platform::GameFolder& store);

// Threads for the work of a finished body. Each has a decompression context of its own, made once:
// the context is only a scratch area, so reusing it changes nothing but the cost.
class CheckWorkers {
 public:
  using Task = std::function<void(ZSTD_DCtx*)>;

  explicit CheckWorkers(std::size_t n);
  // Finishes every queued task first: a chunk write handed over still completes.
  ~CheckWorkers();
  CheckWorkers(const CheckWorkers&) = delete;
  CheckWorkers& operator=(const CheckWorkers&) = delete;
  // Any thread.
  void post(Task task);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace engine
