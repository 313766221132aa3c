#include "engine/download.h"

#include <zstd.h>

#include <algorithm>
#include <format>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/saturating.h"
#include "engine/buffer_pool.h"
#include "engine/chunk_check.h"
#include "engine/feed.h"
#include "engine/http_multi.h"
#include "platform/file_status.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

// What a worker found for one attempt's body.
struct Outcome {
  std::uint64_t fetch_id = 0;
  CheckedChunk checked;
};

struct Mailbox {
  std::mutex mutex;
  std::vector<Outcome> items;
  void post(Outcome o) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(o));
  }
  std::vector<Outcome> take() {
    std::lock_guard lock(mutex);
    return std::exchange(items, {});
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return items.empty();
  }
};

struct Fetch {
  std::uint64_t id = 0;
  std::size_t index = 0;  // in the list
  Chunk chunk;
  std::string url;
  std::uint64_t cap = 0;
  int attempt = 0;
  std::uint64_t counted = 0;  // this attempt's own bytes in `received`
  Buffer body;
  std::optional<Clock::time_point> resume_at;  // set while pausing before the next attempt
};

}  // namespace

std::uint64_t chunk_body_cap(const Chunk& chunk) {
  constexpr std::uint64_t SLACK = 1u << 20;
  std::uint64_t bound = CHUNK_BODY_HARD_CAP;
  if (chunk.size < CHUNK_BODY_HARD_CAP) {
    const std::size_t zb = ZSTD_compressBound(static_cast<std::size_t>(chunk.size));
    if (!ZSTD_isError(zb)) bound = zb;
  }
  return std::min(CHUNK_BODY_HARD_CAP, base::add_saturating(std::max(chunk.packed, bound), SLACK));
}

std::vector<Chunk> download_list(const Manifest& manifest, const ScanResult& scan) {
  std::vector<Chunk> list;
  if (scan.recorded_files_current) return list;  // every file is unchanged
  std::unordered_set<Hash> listed;
  for (const FileEntry& f : manifest.files) {
    if (scan.unchanged.contains(f.path)) continue;
    for (const Chunk& c : f.chunks) {
      if (scan.sources.contains(c.hash)) continue;
      if (!listed.insert(c.hash).second) continue;
      list.push_back(c);
    }
  }
  return list;
}

std::uint64_t download_total(const std::vector<Chunk>& list) {
  std::uint64_t total = 0;
  for (const Chunk& c : list) total = base::add_saturating(total, c.packed);
  return total;
}

base::Result<void> download_chunks(const HttpClient& client, const std::string& feed_url,
                                   const platform::GameFolder& store, const std::vector<Chunk>& list,
                                   std::uint64_t total, ChunkSources& sources,
                                   std::atomic<std::uint64_t>& received, const std::atomic<bool>& cancel,
                                   ProgressReporter& reporter) {
  return download_chunks(
      client, feed_url, store, list, total,
      [&](std::size_t index, std::string path, const platform::FileIdentity&) {
        sources.emplace(list[index].hash, ChunkSource::stored(std::move(path)));
      },
      received, cancel, reporter);
}

base::Result<void> download_chunks(const HttpClient& client, const std::string& feed_url,
                                   const platform::GameFolder& store, const std::vector<Chunk>& list,
                                   std::uint64_t total, const ChunkStored& stored,
                                   std::atomic<std::uint64_t>& received, const std::atomic<bool>& cancel,
                                   ProgressReporter& reporter) {
  if (list.empty()) return {};
  // Declaration order is destruction order reversed: the workers go first (finishing what they
  // hold), while the multi handle they wake, the mailbox and the buffers are still there.
  auto pool = std::make_shared<BufferPool>();
  auto mailbox = std::make_shared<Mailbox>();
  HttpMulti multi(client);
  std::map<std::uint64_t, std::unique_ptr<Fetch>> fetches;
  std::optional<base::Error> failure;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  CheckWorkers workers(std::min(CHECK_WORKERS, cores));

  std::size_t next = 0;
  std::uint64_t next_id = 1;

  auto attempt_failed = [&](Fetch& f, base::Error e) {
    received.fetch_sub(f.counted);
    f.counted = 0;
    pool->give(std::exchange(f.body, Buffer{}));
    if (cancel.load()) {
      failure = std::move(e);
      return;
    }
    if (f.attempt + 1 >= CHUNK_ATTEMPTS) {
      failure = e.wrap(f.url);
      return;
    }
    ++f.attempt;
    f.resume_at = Clock::now() + RETRY_PAUSE_STEP * f.attempt;
  };

  auto hand_over = [&](Fetch& f) {
    auto body = std::make_shared<Buffer>(std::exchange(f.body, Buffer{}));
    workers.post([chunk = f.chunk, body, id = f.id, &store, pool, mailbox, &multi](ZSTD_DCtx* dctx) {
      Buffer out = pool->take(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size, SIZE_MAX)));
      Outcome o{id, check_and_store(dctx, chunk, *body, out, store)};
      pool->give(std::move(*body));
      pool->give(std::move(out));
      mailbox->post(std::move(o));
      multi.wakeup();
    });
  };

  auto begin_attempt = [&](Fetch& f) {
    if (cancel.load()) {
      failure = base::Error("cancelled");
      return;
    }
    f.counted = 0;
    f.body = pool->take(static_cast<std::size_t>(std::min(f.chunk.packed, f.cap)));
    if (!f.body.reserve(static_cast<std::size_t>(std::min(f.chunk.packed, f.cap)))) {
      attempt_failed(f, base::Error("out of memory"));
      return;
    }
    Fetch* fp = &f;
    auto on_data = [fp, &received,
                    &cancel](std::span<const std::uint8_t> piece) -> std::optional<base::Error> {
      if (cancel.load()) return base::Error("cancelled");
      if (fp->body.size() + piece.size() > fp->cap)
        return base::Error(std::format("chunk object longer than {} bytes", fp->cap));
      fp->counted += piece.size();
      received.fetch_add(piece.size());
      if (!fp->body.append(piece, static_cast<std::size_t>(fp->cap))) return base::Error("out of memory");
      return std::nullopt;
    };
    auto on_done = [&, id = f.id](base::Result<HttpResponse> r) {
      auto it = fetches.find(id);
      if (it == fetches.end()) return;
      if (!r)
        attempt_failed(*it->second, std::move(r.error()));
      else
        hand_over(*it->second);
    };
    auto started = multi.start(HttpRequest{f.url, {}, true}, std::move(on_data), std::move(on_done));
    if (!started) attempt_failed(f, std::move(started.error()));
  };

  auto start_more = [&] {
    while (!failure && fetches.size() < MAX_DOWNLOADS && next < list.size()) {
      auto f = std::make_unique<Fetch>();
      f->id = next_id++;
      f->index = next;
      f->chunk = list[next++];
      f->url = chunk_object_url(feed_url, f->chunk.hash.text());
      f->cap = chunk_body_cap(f->chunk);
      Fetch& ref = *f;
      fetches.emplace(ref.id, std::move(f));
      begin_attempt(ref);
    }
  };

  auto next_tick = Clock::now();
  start_more();
  while (!failure && !fetches.empty()) {
    auto now = Clock::now();
    if (now >= next_tick) {
      reporter.report_progress("download", received.load(), total, false);
      next_tick += DOWNLOAD_TICK;
      if (next_tick <= now) next_tick = now + DOWNLOAD_TICK;
    }
    for (Outcome& o : mailbox->take()) {
      auto it = fetches.find(o.fetch_id);
      if (it == fetches.end()) continue;
      Fetch& f = *it->second;
      switch (o.checked.kind) {
        case CheckedChunk::Kind::Stored:
          // Every stored chunk counts exactly its packed size, whatever its body's length.
          received.fetch_add(f.chunk.packed);
          received.fetch_sub(f.counted);
          stored(f.index, std::move(o.checked.path), o.checked.made);
          fetches.erase(it);
          break;
        case CheckedChunk::Kind::AttemptFailed: attempt_failed(f, std::move(o.checked.error)); break;
        case CheckedChunk::Kind::StoreFailed: failure = std::move(o.checked.error); break;
      }
      if (failure) break;
    }
    if (failure) break;
    now = Clock::now();
    for (auto& [id, f] : fetches) {
      if (f->resume_at && *f->resume_at <= now) {
        f->resume_at.reset();
        begin_attempt(*f);
        if (failure) break;
      }
    }
    if (failure) break;
    start_more();
    if (failure || fetches.empty()) break;

    auto deadline = next_tick;
    for (auto& [id, f] : fetches)
      if (f->resume_at) deadline = std::min(deadline, *f->resume_at);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() < 0 || !mailbox->empty()) wait = std::chrono::milliseconds(0);
    if (auto r = multi.run(wait); !r) failure = r.error();
  }
  if (failure) return base::fail(std::move(*failure));
  return {};
}

}  // namespace engine
