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

// The stages of one chunk: where it lies, its length, the open, the read, the hash, and whether the
// part may be the store file itself.
ChunkReader::Item ChunkReader::read_chunk(const Chunk& c, std::size_t slot, bool movable) {
  const auto failed = [&](Failure f) {
    return Item{slot, false, std::move(f.error), std::move(f.corrupt_store_file)};
  };
  auto where = locate(c);
  if (!where) return failed(std::move(where.error()));
  if (c.size > MAX_CHUNK_SIZE)
    return failed({base::Error("кусок " + c.hash + " длиной " + std::to_string(c.size) + " байт больше " +
                               std::to_string(MAX_CHUNK_SIZE))});

  // A FIFO in a source's place must not block the job where no cancel reaches it: the open
  // does not wait on one.
  auto fd = plan_.folder.open_read(where->path);
  if (!fd) return failed({std::move(fd.error())});
  std::uint8_t* const bytes = slots_[slot].get();
  auto read = where->stored ? read_store_file(*fd, *where, c, bytes) : read_in_file(*fd, *where, c, bytes);
  if (!read) return failed(std::move(read.error()));
  if (!read->checked && blake3_hex({bytes, static_cast<std::size_t>(c.size)}) != c.hash)
    return failed(corrupt(c, *where));

  Item item{slot, true, {}, {}};
  // Only this job's own file may become a part as it is: any other at the store's name may be a
  // hard link to a file elsewhere, which a game file must never be. And not one with another name
  // besides: that would tie two files together.
  if (movable && read->checked && read->sole_name && is_store_file(where->path)) {
    item.movable = where->path;
    item.movable_identity = *where->made;
  }
  return item;
}

// Its source as the scan found it, or the store file the download is making; neither is
// "нет куска".
ChunkReader::Outcome<ChunkReader::Where> ChunkReader::locate(const Chunk& c) const {
  if (const auto found = plan_.sources.find(c.hash); found != plan_.sources.end()) {
    const ChunkSource& src = found->second;
    // Sources are read beneath the game folder like every other path of the job.
    const std::optional<std::string_view> relative = plan_.folder.relative_of(src.path);
    if (!relative) return failure(base::Error(src.path + " lies outside the game folder"));
    return Where{std::string(*relative), src.offset, src.kind == ChunkSource::Kind::Stored, std::nullopt};
  }
  const auto awaited = plan_.awaited.find(c.hash);
  if (awaited == plan_.awaited.end()) return failure(base::Error("нет куска " + c.hash));
  const std::optional<platform::FileIdentity> made = plan_.arrivals->wait(awaited->second);
  if (!made) return failure(base::Error(std::string(REBUILD_ABANDONED)));
  // The download's name for the chunk it stored; its hash is the manifest's, 64 hex digits.
  return Where{store_prefix_ + c.hash, 0, true, made};
}

// A store file holds its chunk and nothing else: one shorter or longer has other bytes than its
// name says.
ChunkReader::Outcome<ChunkReader::Read> ChunkReader::read_store_file(const Fd& fd, const Where& where,
                                                                     const Chunk& c, std::uint8_t* into) {
  const std::size_t size = static_cast<std::size_t>(c.size);
  const auto st = platform::status_of(fd.get());
  const Read read{.checked = where.made && st && st->identity == *where.made,
                  .sole_name = st && st->kind == platform::FileKind::Regular && st->links == 1};
  auto got = read_fully(fd.get(), into, size, std::nullopt);
  if (!got) return failure(std::move(got.error()));
  if (*got != size) return std::unexpected(corrupt(c, where));
  std::uint8_t extra = 0;
  auto more = read_fully(fd.get(), &extra, 1, std::nullopt);
  if (!more) return failure(std::move(more.error()));
  if (*more != 0) return std::unexpected(corrupt(c, where));
  return read;
}

// A chunk inside a file of the folder, at the offset the scan found it.
ChunkReader::Outcome<ChunkReader::Read> ChunkReader::read_in_file(const Fd& fd, const Where& where,
                                                                  const Chunk& c, std::uint8_t* into) {
  const std::size_t size = static_cast<std::size_t>(c.size);
  if (where.offset > static_cast<std::uint64_t>(INT64_MAX) - c.size) return failure(base::os_error(EINVAL));
  auto got = read_fully(fd.get(), into, size, where.offset);
  if (!got) return failure(std::move(got.error()));
  if (*got != size) return failure(base::Error("unexpected end of file"));
  return Read{};
}

ChunkReader::Failure ChunkReader::corrupt(const Chunk& c, const Where& where) {
  // Only files of this folder's chunk store are ours to throw away.
  const bool in_store = where.stored && is_store_file(where.path);
  return Failure{base::Error(mismatch_text(c.hash)), in_store ? std::optional(where.path) : std::nullopt};
}

}  // namespace engine
