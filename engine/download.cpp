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
#include "net/http_multi.h"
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

// One call of `download_chunks`, on the job's thread: the chunks under way, each with its attempt,
// its body and its pause before the next attempt, and the first failure, which ends them all.
class Fetcher {
 public:
  Fetcher(const ChunkDownload& download, const ChunkStored& stored)
      : d_(download),
        stored_(stored),
        multi_(download.client),
        workers_(std::min(CHECK_WORKERS, std::max<std::size_t>(1, std::thread::hardware_concurrency()))) {}

  // The transfers until every chunk is stored or one has failed for good.
  base::Result<void> run() {
    next_tick_ = Clock::now();
    start_more();
    while (!failure_ && !fetches_.empty()) {
      report_on_tick();
      take_outcomes();
      if (failure_) break;
      resume_paused();
      if (failure_) break;
      start_more();
      if (failure_ || fetches_.empty()) break;
      if (auto r = multi_.run(time_to_wait()); !r) failure_ = r.error();
    }
    if (failure_) return base::fail(std::move(*failure_));
    return {};
  }

 private:
  // Up to `MAX_DOWNLOADS` chunks under way, the next ones of the list.
  void start_more() {
    while (!failure_ && fetches_.size() < MAX_DOWNLOADS && next_ < d_.list.size()) {
      auto f = std::make_unique<Fetch>();
      f->id = next_id_++;
      f->index = next_;
      f->chunk = d_.list[next_++];
      f->url = chunk_object_url(d_.feed_url, f->chunk.hash.text());
      f->cap = chunk_body_cap(f->chunk);
      Fetch& ref = *f;
      fetches_.emplace(ref.id, std::move(f));
      begin_attempt(ref);
    }
  }

  void begin_attempt(Fetch& f) {
    if (d_.cancel.load()) {
      failure_ = base::Error("cancelled");
      return;
    }
    f.counted = 0;
    f.body = pool_->take(static_cast<std::size_t>(std::min(f.chunk.packed, f.cap)));
    if (!f.body.reserve(static_cast<std::size_t>(std::min(f.chunk.packed, f.cap)))) {
      attempt_failed(f, base::Error("out of memory"));
      return;
    }
    Fetch* fp = &f;
    auto on_data = [fp, &received = d_.received,
                    &cancel = d_.cancel](std::span<const std::uint8_t> piece) -> std::optional<base::Error> {
      if (cancel.load()) return base::Error("cancelled");
      if (fp->body.size() + piece.size() > fp->cap)
        return base::Error(std::format("chunk object longer than {} bytes", fp->cap));
      fp->counted += piece.size();
      received.fetch_add(piece.size());
      if (!fp->body.append(piece, static_cast<std::size_t>(fp->cap))) return base::Error("out of memory");
      return std::nullopt;
    };
    auto on_done = [this, id = f.id](base::Result<net::HttpResponse> r) {
      auto it = fetches_.find(id);
      if (it == fetches_.end()) return;
      if (!r)
        attempt_failed(*it->second, std::move(r.error()));
      else
        hand_over(*it->second);
    };
    auto started = multi_.start(net::HttpRequest{f.url, {}, true}, std::move(on_data), std::move(on_done));
    if (!started) attempt_failed(f, std::move(started.error()));
  }

  // The attempt's bytes leave the count; the chunk pauses before its next attempt, or its last
  // attempt's error (or, once cancelled, the error as it is) ends the download.
  void attempt_failed(Fetch& f, base::Error e) {
    d_.received.fetch_sub(f.counted);
    f.counted = 0;
    pool_->give(std::exchange(f.body, Buffer{}));
    if (d_.cancel.load()) {
      failure_ = std::move(e);
      return;
    }
    if (f.attempt + 1 >= CHUNK_ATTEMPTS) {
      failure_ = e.wrap(f.url);
      return;
    }
    ++f.attempt;
    f.resume_at = Clock::now() + RETRY_PAUSE_STEP * f.attempt;
  }

  // A whole body goes to a worker, whose outcome comes back through the mailbox.
  void hand_over(Fetch& f) {
    auto body = std::make_shared<Buffer>(std::exchange(f.body, Buffer{}));
    workers_.post([chunk = f.chunk, body, id = f.id, &store = d_.store, pool = pool_, mailbox = mailbox_,
                   &multi = multi_](ZSTD_DCtx* dctx) {
      Buffer out = pool->take(static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size, SIZE_MAX)));
      Outcome o{id, check_and_store(dctx, chunk, *body, out, store)};
      pool->give(std::move(*body));
      pool->give(std::move(out));
      mailbox->post(std::move(o));
      multi.wakeup();
    });
  }

  void report_on_tick() {
    const auto now = Clock::now();
    if (now < next_tick_) return;
    d_.reporter.report_progress("download", d_.received.load(), d_.total, false);
    next_tick_ += DOWNLOAD_TICK;
    if (next_tick_ <= now) next_tick_ = now + DOWNLOAD_TICK;
  }

  void take_outcomes() {
    for (Outcome& o : mailbox_->take()) {
      auto it = fetches_.find(o.fetch_id);
      if (it == fetches_.end()) continue;
      Fetch& f = *it->second;
      switch (o.checked.kind) {
        case CheckedChunk::Kind::Stored:
          // Every stored chunk counts exactly its packed size, whatever its body's length.
          d_.received.fetch_add(f.chunk.packed);
          d_.received.fetch_sub(f.counted);
          stored_(f.index, std::move(o.checked.path), o.checked.made);
          fetches_.erase(it);
          break;
        case CheckedChunk::Kind::AttemptFailed: attempt_failed(f, std::move(o.checked.error)); break;
        case CheckedChunk::Kind::StoreFailed: failure_ = std::move(o.checked.error); break;
      }
      if (failure_) break;
    }
  }

  // The chunks whose pause is over begin their next attempt.
  void resume_paused() {
    const auto now = Clock::now();
    for (auto& [id, f] : fetches_) {
      if (f->resume_at && *f->resume_at <= now) {
        f->resume_at.reset();
        begin_attempt(*f);
        if (failure_) break;
      }
    }
  }

  // Until the next tick or the end of the first pause; nothing when an outcome already waits.
  std::chrono::milliseconds time_to_wait() const {
    auto deadline = next_tick_;
    for (const auto& [id, f] : fetches_)
      if (f->resume_at) deadline = std::min(deadline, *f->resume_at);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (wait.count() < 0 || !mailbox_->empty()) wait = std::chrono::milliseconds(0);
    return wait;
  }

  const ChunkDownload& d_;
  const ChunkStored& stored_;
  // Declaration order is destruction order reversed: the workers go first (finishing what they
  // hold), while the multi handle they wake, the mailbox and the buffers are still there.
  std::shared_ptr<BufferPool> pool_ = std::make_shared<BufferPool>();
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox>();
  net::HttpMulti multi_;
  std::map<std::uint64_t, std::unique_ptr<Fetch>> fetches_;
  std::optional<base::Error> failure_;
  CheckWorkers workers_;
  std::size_t next_ = 0;  // in the list: the first chunk not yet under way
  std::uint64_t next_id_ = 1;
  Clock::time_point next_tick_;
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

base::Result<void> download_chunks(const ChunkDownload& download, ChunkSources& sources) {
  return download_chunks(download, [&](std::size_t index, std::string path, const platform::FileIdentity&) {
    sources.emplace(download.list[index].hash, ChunkSource::stored(std::move(path)));
  });
}

base::Result<void> download_chunks(const ChunkDownload& download, const ChunkStored& stored) {
  if (download.list.empty()) return {};
  return Fetcher(download, stored).run();
}

}  // namespace engine
