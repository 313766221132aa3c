#include "engine/download.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <format>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/saturating.h"
#include "engine/blake3_hex.h"
#include "engine/feed.h"
#include "engine/http_multi.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/page_memory.h"

namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes whose storage outlives one chunk. Freshly mapped memory costs far more to touch than to
// fill, so bodies and decompressed chunks go through a few buffers that are reused all job long.
// They are mapped directly rather than taken from the heap, so that they go back to the system
// when the download ends instead of staying resident through the apply step.
class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept : memory_(std::move(o.memory_)), size_(std::exchange(o.size_, 0)) {}
  Buffer& operator=(Buffer&& o) noexcept {
    memory_ = std::move(o.memory_);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  std::uint8_t* data() { return memory_.data(); }
  std::size_t size() const { return size_; }
  std::span<const std::uint8_t> bytes() const { return {memory_.data(), size_}; }
  void clear() { size_ = 0; }
  void set_size(std::size_t n) { size_ = n; }
  std::size_t capacity() const { return memory_.size(); }

  // Room for at least `n` bytes, the content kept. False when the memory cannot be had.
  bool reserve(std::size_t n) {
    if (n <= capacity() && memory_.data() != nullptr) return true;
    return memory_.resize(n).has_value();
  }

  // Appends, growing geometrically up to `limit`.
  bool append(std::span<const std::uint8_t> piece, std::size_t limit) {
    const std::size_t need = size_ + piece.size();
    if (need > capacity() && !reserve(std::min(limit, std::max(need, capacity() * 2)))) return false;
    if (!piece.empty()) std::memcpy(memory_.data() + size_, piece.data(), piece.size());
    size_ = need;
    return true;
  }

 private:
  platform::PageMemory memory_;
  std::size_t size_ = 0;
};

class BufferPool {
 public:
  // A free buffer, preferring one that already has room for `want` bytes.
  Buffer take(std::size_t want) {
    std::lock_guard lock(mutex_);
    if (free_.empty()) return {};
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it) {
      if (it->capacity() >= want && (best == free_.end() || it->capacity() < best->capacity())) best = it;
    }
    if (best == free_.end())
      best = std::max_element(free_.begin(), free_.end(),
                              [](const Buffer& a, const Buffer& b) { return a.capacity() < b.capacity(); });
    Buffer b = std::move(*best);
    free_.erase(best);
    return b;
  }
  void give(Buffer b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(b));
  }

 private:
  std::mutex mutex_;
  std::vector<Buffer> free_;
};

// What a worker found for one attempt's body.
struct Outcome {
  enum class Kind { Stored, AttemptFailed, StoreFailed };
  std::uint64_t fetch_id = 0;
  Kind kind = Kind::Stored;
  base::Error error;
  std::string path;
  platform::FileIdentity made;  // Stored: the file the download made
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

// Threads for the work of a finished body. Each has a decompression context of its own, made once:
// the context is only a scratch area, so reusing it changes nothing but the cost.
class CheckWorkers {
 public:
  using Task = std::function<void(ZSTD_DCtx*)>;

  explicit CheckWorkers(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  // Finishes every queued task first: a chunk write handed over still completes.
  ~CheckWorkers() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  void post(Task task) {
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_one();
  }

 private:
  void run() {
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return quit_ || !tasks_.empty(); });
      if (tasks_.empty()) break;
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task(dctx);
      lock.lock();
    }
    lock.unlock();
    ZSTD_freeDCtx(dctx);
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> tasks_;
  bool quit_ = false;
  std::vector<std::thread> threads_;
};

// Linux backs one large write to a new file with large page-cache folios, each needing contiguous
// free memory that may have to be freshly provided (far slower than reusing freed pages); writes of
// this size keep to folios that freed memory can serve.
constexpr std::size_t WRITE_CALL_LIMIT = 256u << 10;

// Gives the identity of the file it made, read from the descriptor it made it with: which file is
// this job's own, whatever stands at its name later.
base::Result<platform::FileIdentity> write_new_file(const platform::GameFolder& store,
                                                    const std::string& name,
                                                    std::span<const std::uint8_t> bytes) {
  // Made fresh, never opened through whatever already has the name: a planted link is replaced,
  // not followed.
  auto fd = store.create_file(name, 0644);
  if (!fd) return base::fail(fd.error());
  if (auto r = platform::write_all(fd->get(), bytes, WRITE_CALL_LIMIT); !r) return base::fail(r.error());
  auto made = platform::status_of(fd->get());
  if (!made) return base::fail(made.error());
  if (auto r = fd->close(); !r) return base::fail(r.error());
  return made->identity;
}

// Decompresses one attempt's body, checks it and, when it is the chunk, stores it.
Outcome check_and_store(ZSTD_DCtx* dctx, const Chunk& chunk, const Buffer& body, Buffer& out,
                        const platform::GameFolder& store) {
  auto attempt_failed = [](std::string text) {
    Outcome o;
    o.kind = Outcome::Kind::AttemptFailed;
    o.error = base::Error(std::move(text));
    return o;
  };
  if (!dctx || chunk.size > std::numeric_limits<std::size_t>::max() || !out.reserve(chunk.size))
    return attempt_failed("out of memory");
  ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  std::size_t r = ZSTD_DCtx_loadDictionary(dctx, nullptr, 0);
  if (!ZSTD_isError(r))
    r = ZSTD_decompressDCtx(dctx, out.data(), chunk.size, body.bytes().data(), body.size());
  if (ZSTD_isError(r)) return attempt_failed(ZSTD_getErrorName(r));
  out.set_size(r);
  if (r != chunk.size || blake3_hex(out.bytes()) != chunk.hash)
    return attempt_failed(std::format("кусок {} пришёл испорченным", chunk.hash.text()));

  // The hash is now known to be 64 hex digits, so it is safe as a file name.
  Outcome o;
  const std::string tmp = chunk.hash + ".tmp";
  auto w = write_new_file(store, tmp, out.bytes());
  if (!w) {
    o.kind = Outcome::Kind::StoreFailed;
    o.error = w.error();
    return o;
  }
  if (auto r = store.rename(tmp, chunk.hash.text()); !r) {
    o.kind = Outcome::Kind::StoreFailed;
    o.error = r.error();
    return o;
  }
  o.path = store.text_of(chunk.hash.text());
  o.made = *w;
  return o;
}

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
      Outcome o = check_and_store(dctx, chunk, *body, out, store);
      o.fetch_id = id;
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
      switch (o.kind) {
        case Outcome::Kind::Stored:
          // Every stored chunk counts exactly its packed size, whatever its body's length.
          received.fetch_add(f.chunk.packed);
          received.fetch_sub(f.counted);
          stored(f.index, std::move(o.path), o.made);
          fetches.erase(it);
          break;
        case Outcome::Kind::AttemptFailed: attempt_failed(f, std::move(o.error)); break;
        case Outcome::Kind::StoreFailed: failure = std::move(o.error); break;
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
