#include "engine/chunk_check.h"

#include <format>
#include <limits>

#include "engine/blake3_hex.h"
#include "platform/file_io.h"

namespace engine {

namespace {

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

}  // namespace

CheckedChunk check_and_store(ZSTD_DCtx* dctx, const Chunk& chunk, const Buffer& body, Buffer& out,
                             const platform::GameFolder& store) {
  auto attempt_failed = [](std::string text) {
    CheckedChunk o;
    o.kind = CheckedChunk::Kind::AttemptFailed;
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
  CheckedChunk o;
  const std::string tmp = chunk.hash + ".tmp";
  auto w = write_new_file(store, tmp, out.bytes());
  if (!w) {
    o.kind = CheckedChunk::Kind::StoreFailed;
    o.error = w.error();
    return o;
  }
  if (auto r = store.rename(tmp, chunk.hash.text()); !r) {
    o.kind = CheckedChunk::Kind::StoreFailed;
    o.error = r.error();
    return o;
  }
  o.path = store.text_of(chunk.hash.text());
  o.made = *w;
  return o;
}

CheckWorkers::CheckWorkers(std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
}

CheckWorkers::~CheckWorkers() {
  {
    std::lock_guard lock(mutex_);
    quit_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void CheckWorkers::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  cv_.notify_one();
}

void CheckWorkers::run() {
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

}  // namespace engine
