#pragma once
// The download phase of a job: every chunk that has no local source is fetched from the feed,
// decompressed, checked and stored in the chunk store, at most `MAX_DOWNLOADS` at once.
//
// Runs on the job's thread, which drives all transfers through curl's multi interface; the
// decompression, the hashing and the chunk-store writes run on worker threads of its own, so six
// fast downloads are not held to the speed of one core. What the page sees does not depend on that:
// the progress counts compressed bytes as they arrive and is reported on a 120 ms tick.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/manifest.h"
#include "engine/progress.h"
#include "engine/scan.h"
#include "net/http.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

inline constexpr std::size_t MAX_DOWNLOADS = 6;
// Threads that decompress, hash and store finished bodies. Each holds one decompressed chunk at a
// time, so this also bounds the memory: MAX_DOWNLOADS bodies plus this many chunks.
inline constexpr std::size_t CHECK_WORKERS = 4;
inline constexpr int CHUNK_ATTEMPTS = 4;
inline constexpr std::chrono::milliseconds RETRY_PAUSE_STEP{800};  // before attempt n: n times this
inline constexpr std::chrono::milliseconds DOWNLOAD_TICK{120};
// No body of a chunk object may be longer than this, whatever the manifest declares.
inline constexpr std::uint64_t CHUNK_BODY_HARD_CAP = 1ull << 30;

// The body length past which an attempt fails: room for any zstd frame of the chunk's size and for
// the declared packed size, with slack, never above the hard cap.
std::uint64_t chunk_body_cap(const Chunk& chunk);

// The chunks to fetch: in manifest order, those of files not in `unchanged` whose hash has no
// source, each hash once at its first occurrence.
std::vector<Chunk> download_list(const Manifest& manifest, const ScanResult& scan);
// The sum of `packed` over the list, saturating instead of wrapping.
std::uint64_t download_total(const std::vector<Chunk>& list);

// What a download works with. Everything it names outlives the call.
struct ChunkDownload {
  const net::HttpClient& client;
  const std::string& feed_url;
  const platform::GameFolder& store;  // the chunk store, opened beneath its game folder
  const std::vector<Chunk>& list;     // `download_list`'s
  std::uint64_t total;                // `download_total` of the list: what the progress counts to
  // Compressed bytes of the attempts under way and of the stored chunks; each stored chunk ends
  // up counted as exactly its `packed`.
  std::atomic<std::uint64_t>& received;
  const std::atomic<bool>& cancel;
  ProgressReporter& reporter;  // "download" reports, on a `DOWNLOAD_TICK` tick
};

// Fetches every chunk of the list into the store and records each stored one in `sources` as
// `Stored`. Each chunk gets up to `CHUNK_ATTEMPTS` attempts with pauses of 0.8, 1.6 and 2.4 s; the
// first chunk that fails for good ends the whole download, abandoning the others (a store write
// already under way still completes).
//
// Errors: after the last attempt, the chunk's URL caused by the last attempt's error (the client's
// error, the zstd error name, or "кусок {hash} пришёл испорченным"); "cancelled" when `cancel` was
// seen before an attempt or a body piece; an attempt's error unchanged when `cancel` is set once it
// failed; the system error alone when the chunk store cannot be written.
base::Result<void> download_chunks(const ChunkDownload& download, ChunkSources& sources);

// Told on the download's thread of each chunk once it is stored: its place in the list, the
// stored file's path and the identity of the file the download made (read from the descriptor it
// wrote through, so it names this job's own file, whatever stands at the path later).
using ChunkStored =
    std::function<void(std::size_t index, std::string path, const platform::FileIdentity& made)>;
// The same, telling `stored` of each stored chunk instead of recording it.
base::Result<void> download_chunks(const ChunkDownload& download, const ChunkStored& stored);

}  // namespace engine
