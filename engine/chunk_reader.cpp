#include "engine/chunk_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "engine/blake3_hex.h"
#include "engine/installed.h"
#include "platform/file_io.h"

namespace engine {

namespace {

std::string mismatch_text(const Hash& hash) {
  return "кусок " + hash + " на диске не сошёлся";
}

using platform::Fd;
using platform::read_fully;

// Whether `relative` names a file of the folder's own chunk store: only those are ours to throw
// away or to give a second name.
bool is_store_file(std::string_view relative) {
  const std::string_view store = CHUNK_STORE;
  return relative.size() > store.size() + 1 && relative.starts_with(store) && relative[store.size()] == '/' &&
         relative.find('/', store.size() + 1) == std::string_view::npos;
}

}  // namespace

ChunkReader::ChunkReader(const Plan& plan) : plan_(plan), store_prefix_(std::string(CHUNK_STORE) + "/") {
  for (std::size_t i = 0; i < SLOTS; ++i) {
    slots_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(plan.largest, 1));
    free_.push(i);
  }
  thread_ = std::thread([this] { run(); });
}

ChunkReader::~ChunkReader() {
  free_.close();
  full_.close();
  if (plan_.arrivals) plan_.arrivals->close();
  thread_.join();
}

void ChunkReader::run() {
  try {
    read_all();
  } catch (...) {
    free_.close();
    full_.close();
  }
}

void ChunkReader::read_all() {
  const std::vector<const Chunk*>& chunks = plan_.chunks;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    std::optional<std::size_t> slot = free_.pop();
    if (!slot) return;
    Item item = read_chunk(*chunks[i], *slot, plan_.movable[i]);
    const bool failed = !item.ok;
    if (!full_.push(std::move(item)) || failed) return;
  }
}

base::Result<std::optional<ChunkReader::Where>> ChunkReader::locate(const Chunk& c) const {
  if (const auto found = plan_.sources.find(c.hash); found != plan_.sources.end()) {
    const ChunkSource& src = found->second;
    // Sources are read beneath the game folder like every other path of the job.
    const std::optional<std::string_view> relative = plan_.folder.relative_of(src.path);
    if (!relative) return base::fail(src.path + " lies outside the game folder");
    return Where{std::string(*relative), src.offset, src.kind == ChunkSource::Kind::Stored, std::nullopt};
  }
  const auto awaited = plan_.awaited.find(c.hash);
  if (awaited == plan_.awaited.end()) return std::optional<Where>();
  const std::optional<platform::FileIdentity> made = plan_.arrivals->wait(awaited->second);
  if (!made) return base::fail(std::string(REBUILD_ABANDONED));
  // The download's name for the chunk it stored; its hash is the manifest's, 64 hex digits.
  return Where{store_prefix_ + c.hash, 0, true, made};
}

ChunkReader::Item ChunkReader::read_chunk(const Chunk& c, std::size_t slot, bool movable) {
  Item item{slot, false, {}, {}};
  auto located = locate(c);
  if (!located) {
    item.error = std::move(located.error());
    return item;
  }
  if (!*located) {
    item.error = base::Error("нет куска " + c.hash);
    return item;
  }
  if (c.size > MAX_CHUNK_SIZE) {
    item.error = base::Error("кусок " + c.hash + " длиной " + std::to_string(c.size) + " байт больше " +
                             std::to_string(MAX_CHUNK_SIZE));
    return item;
  }
  const Where& where = **located;
  std::uint8_t* const buf = slots_[slot].get();
  const std::size_t size = static_cast<std::size_t>(c.size);
  // Only files of this folder's chunk store are ours to throw away.
  const bool in_store = where.stored && is_store_file(where.path);
  auto corrupt = [&] {
    item.error = base::Error(mismatch_text(c.hash));
    if (in_store) item.corrupt_store_file = where.path;
    return item;
  };

  // A FIFO in a source's place must not block the job where no cancel reaches it: the open
  // does not wait on one.
  auto opened = plan_.folder.open_read(where.path);
  if (!opened) {
    item.error = std::move(opened.error());
    return item;
  }
  const Fd fd = std::move(*opened);
  bool checked = false;  // the bytes need no hashing: the download checked this very file
  if (where.stored) {
    auto st = platform::status_of(fd.get());
    checked = where.made && st && st->identity == *where.made;
    auto got = read_fully(fd.get(), buf, size, std::nullopt);
    if (!got) {
      item.error = std::move(got.error());
      return item;
    }
    if (*got != size) return corrupt();
    std::uint8_t extra = 0;
    auto more = read_fully(fd.get(), &extra, 1, std::nullopt);
    if (!more) {
      item.error = std::move(more.error());
      return item;
    }
    if (*more != 0) return corrupt();
    // Only this job's own file may become a part as it is: any other at the store's name may be
    // a hard link to a file elsewhere, which a game file must never be. And not one with another
    // name besides: that would tie two files together.
    if (movable && in_store && checked && st->kind == platform::FileKind::Regular && st->links == 1) {
      item.movable = where.path;
      item.movable_identity = *where.made;
    }
  } else {
    if (where.offset > static_cast<std::uint64_t>(INT64_MAX) - c.size) {
      item.error = base::os_error(EINVAL);
      return item;
    }
    auto got = read_fully(fd.get(), buf, size, where.offset);
    if (!got) {
      item.error = std::move(got.error());
      return item;
    }
    if (*got != size) {
      item.error = base::Error("unexpected end of file");
      return item;
    }
  }
  if (!checked && blake3_hex({buf, size}) != c.hash) {
    item.movable.clear();
    return corrupt();
  }
  item.ok = true;
  return item;
}

}  // namespace engine
