#include "engine/rebuild.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>

#include "base/saturating.h"
#include "engine/background_removal.h"
#include "engine/blake3_hex.h"
#include "engine/installed.h"
#include "engine/part_file.h"
#include "engine/part_sync.h"
#include "engine/pipeline.h"
#include "platform/file_io.h"
#include "platform/file_status.h"

namespace engine {

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 1u << 20;
// Linux backs one large write to a new file with large page-cache folios, each of which needs
// contiguous free memory that may have to be freshly provided (several times slower than reusing
// freed pages, in virtual machines especially); writes of this size keep to folios that freed
// memory can serve, at no measurable cost in system calls.
constexpr std::size_t WRITE_CALL_LIMIT = 256u << 10;
// A part's bytes are sent on to the disk in steps of this size as they are written, so that the
// disk writes them while the download goes on, and the sync before the swap finds little left.
constexpr std::uint64_t WRITE_BEHIND_STEP = 8u << 20;

std::string mismatch_text(const Hash& hash) {
  return "кусок " + hash + " на диске не сошёлся";
}

using platform::Fd;
using platform::read_fully;

// The 1 MiB write buffer in front of a part file. Writes as large as the buffer bypass it once it
// is empty, so a chunk is not copied a second time on its way to the file.
class PartWriter {
 public:
  explicit PartWriter(std::uint8_t* buffer) : buffer_(buffer) {}

  void start(int fd) {
    fd_ = fd;
    used_ = 0;
    written_ = 0;
    sent_ = 0;
  }

  base::Result<void> write(std::span<const std::uint8_t> bytes) {
    if (used_ + bytes.size() > WRITE_BUFFER_SIZE) {
      if (auto r = flush(); !r) return r;
    }
    if (bytes.size() >= WRITE_BUFFER_SIZE) return write_all(bytes.data(), bytes.size());
    std::memcpy(buffer_ + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }

  base::Result<void> flush() {
    const std::size_t n = used_;
    used_ = 0;
    return write_all(buffer_, n);
  }

 private:
  base::Result<void> write_all(const std::uint8_t* p, std::size_t n) {
    if (auto r = platform::write_all(fd_, {p, n}, WRITE_CALL_LIMIT); !r) return r;
    written_ += n;
    if (written_ - sent_ >= WRITE_BEHIND_STEP) {
      // Only a head start: the sync before the swap reports what fails.
      (void)platform::start_writeback(fd_, sent_, written_ - sent_);
      sent_ = written_;
    }
    return {};
  }

  std::uint8_t* buffer_;
  int fd_ = -1;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;  // to this part so far
  std::uint64_t sent_ = 0;     // of which the writing back was started
};

// Makes the part file a second name of the verified store file `from`, so that its bytes are not
// written again. The store keeps its name while the file is only a part, so a job that ends early,
// or a crash, leaves the store as the download left it; a later job never gives such a shared file
// a third name (the reader checks the link count). Once the part is renamed over its target, the
// store's name goes (see the apply step's renames). The link is made by name, and another process
// may have put another file at it since the reader checked it (a hard link to a file elsewhere):
// the part must then be the very file the download made (`ours`), or it goes again. Gives the
// descriptor that was compared, or nothing when the file system cannot link or the file is another;
// the part is then to be written.
base::Result<std::optional<Fd>> move_in_part(const platform::GameFolder& folder, const std::string& from,
                                             const std::string& part, unsigned mode,
                                             const platform::FileIdentity& ours) {
  (void)folder.remove_file(part);
  if (!folder.link(from, part)) return std::nullopt;
  auto fd = folder.open_read(part);
  if (!fd) return base::fail(fd.error().wrap(folder.text_of(part)));
  auto st = platform::status_of(fd->get());
  if (!st || st->identity != ours) {
    (void)folder.remove_file(part);
    return std::nullopt;
  }
  // Through the descriptor that was just compared: the mode of nothing but our own file changes.
  if (auto r = platform::set_mode(fd->get(), mode); !r)
    return base::fail(r.error().wrap(folder.text_of(part)));
  return std::move(*fd);
}

// Whether `relative` names a file of the folder's own chunk store: only those are ours to throw
// away or to give a second name.
bool is_store_file(std::string_view relative) {
  const std::string_view store = CHUNK_STORE;
  return relative.size() > store.size() + 1 && relative.starts_with(store) && relative[store.size()] == '/' &&
         relative.find('/', store.size() + 1) == std::string_view::npos;
}

// How the rebuild ends when the job gave up on it, or when the download ended without a chunk it
// needs: the job then ends with the download's own error, so this text is never shown.
constexpr std::string_view ABANDONED = "the rebuild was abandoned";

}  // namespace

void ChunkArrivals::stored(std::size_t index, const platform::FileIdentity& made) {
  {
    std::lock_guard lock(mutex_);
    if (index < stored_.size()) stored_[index] = made;
  }
  cv_.notify_all();
}

void ChunkArrivals::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  cv_.notify_all();
}

std::optional<platform::FileIdentity> ChunkArrivals::wait(std::size_t index) {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || (index < stored_.size() && stored_[index]); });
  return index < stored_.size() ? stored_[index] : std::nullopt;
}

// Reads and checks the chunks of the whole rebuild, in rebuild order, on a thread of its own, a few
// chunks ahead of the builder. Reading ahead has no effect of its own: every outcome, a failure
// included, reaches the builder in order and only acts when the builder gets to that chunk.
class Rebuild::Reader {
 public:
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

  explicit Reader(const Rebuild& rebuild) : rebuild_(rebuild), store_prefix_(std::string(CHUNK_STORE) + "/") {
    for (std::size_t i = 0; i < SLOTS; ++i) {
      slots_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(rebuild.largest_, 1));
      free_.push(i);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Reader() {
    free_.close();
    full_.close();
    if (rebuild_.arrivals_) rebuild_.arrivals_->close();
    thread_.join();
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::optional<Item> next() { return full_.pop(); }
  std::uint8_t* data(std::size_t slot) { return slots_[slot].get(); }
  void release(std::size_t slot) { free_.push(slot); }

 private:
  static constexpr std::size_t SLOTS = 3;

  // Memory is the one thing that can fail here without an error value; the reader then closes the
  // queues, which the builder takes as that failure.
  void run() {
    try {
      read_all();
    } catch (...) {
      free_.close();
      full_.close();
    }
  }

  void read_all() {
    const std::vector<const Chunk*>& chunks = rebuild_.chunks_;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      std::optional<std::size_t> slot = free_.pop();
      if (!slot) return;
      Item item = read_chunk(*chunks[i], *slot, rebuild_.movable_[i]);
      const bool failed = !item.ok;
      if (!full_.push(std::move(item)) || failed) return;
    }
  }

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
  base::Result<std::optional<Where>> locate(const Chunk& c) const {
    if (const auto found = rebuild_.sources_.find(c.hash); found != rebuild_.sources_.end()) {
      const ChunkSource& src = found->second;
      // Sources are read beneath the game folder like every other path of the job.
      const std::optional<std::string_view> relative = rebuild_.folder_.relative_of(src.path);
      if (!relative) return base::fail(src.path + " lies outside the game folder");
      return Where{std::string(*relative), src.offset, src.kind == ChunkSource::Kind::Stored, std::nullopt};
    }
    const auto awaited = rebuild_.awaited_.find(c.hash);
    if (awaited == rebuild_.awaited_.end()) return std::optional<Where>();
    const std::optional<platform::FileIdentity> made = rebuild_.arrivals_->wait(awaited->second);
    if (!made) return base::fail(std::string(ABANDONED));
    // The download's name for the chunk it stored; its hash is the manifest's, 64 hex digits.
    return Where{store_prefix_ + c.hash, 0, true, made};
  }

  Item read_chunk(const Chunk& c, std::size_t slot, bool movable) {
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
    auto opened = rebuild_.folder_.open_read(where.path);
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

  const Rebuild& rebuild_;
  std::string store_prefix_;  // the chunk store's path below the folder, and "/"
  std::unique_ptr<std::uint8_t[]> slots_[SLOTS];
  BoundedQueue<std::size_t> free_{SLOTS};
  BoundedQueue<Item> full_{SLOTS};
  std::thread thread_;
};

Rebuild::Rebuild(const platform::GameFolder& folder, const Manifest& manifest, const ChunkSources& sources,
                 const std::unordered_set<std::string_view>& unchanged, const std::atomic<bool>& cancel,
                 const std::vector<std::string>* previous_paths)
    : folder_(folder), manifest_(manifest), sources_(sources), cancel_(cancel) {
  std::unordered_map<Hash, std::size_t> last_use;  // chunk hash -> its last index in `chunks_`
  for (const FileEntry& f : manifest.files) {
    if (unchanged.contains(f.path)) continue;
    files_.push_back(&f);
    total_ = base::add_saturating(total_, f.size);
    for (const Chunk& c : f.chunks) {
      last_use.insert_or_assign(c.hash, chunks_.size());
      chunks_.push_back(&c);
      if (c.size <= MAX_CHUNK_SIZE) largest_ = std::max(largest_, static_cast<std::size_t>(c.size));
    }
  }
  // Creating a part deletes what stands at its name: never a file of the game or of the version it
  // replaces (whose files are also the ones the rebuild reads). Every part name ends in the suffix,
  // so only such names count.
  std::unordered_set<std::string> taken;
  const auto note = [&](std::string_view path) {
    if (path.ends_with(PART_SUFFIX)) taken.emplace(path);
  };
  for (const FileEntry& f : manifest.files) note(f.path);
  if (previous_paths)
    for (const std::string& p : *previous_paths) note(p);
  parts_.reserve(files_.size());
  for (const FileEntry* f : files_) {
    parts_.push_back(
        part_path(f->path, [&](std::string_view name) { return taken.contains(std::string(name)); }));
    taken.insert(parts_.back());
  }
  // A chunk that alone makes a file, at its last use, can become that file without a copy.
  movable_.assign(chunks_.size(), false);
  for (std::size_t i = 0, at = 0; i < files_.size(); at += files_[i]->chunks.size(), ++i)
    if (files_[i]->chunks.size() == 1) movable_[at] = last_use.at(files_[i]->chunks[0].hash) == at;
}

Rebuild::~Rebuild() {
  stop();
}

void Rebuild::stop() {
  if (!builder_.joinable()) return;
  stop_ = true;
  if (arrivals_) arrivals_->close();
  builder_.join();
}

void Rebuild::abandon() {
  stop();
  remove_files(folder_, made_);
  made_.clear();
}

void Rebuild::await(const std::vector<Chunk>& list, ChunkArrivals& arrivals) {
  arrivals_ = &arrivals;
  awaited_.reserve(list.size());
  for (std::size_t i = 0; i < list.size(); ++i) awaited_.emplace(list[i].hash, i);
}

std::vector<PlannedPart> Rebuild::planned_parts() const {
  std::vector<PlannedPart> out;
  out.reserve(files_.size());
  std::size_t at = 0;  // the file's first chunk in `chunks_`
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const FileEntry* f = files_[i];
    // As the reader decides: a file that is one chunk at its last use, downloaded by this job,
    // becomes a second name of that store file; a store file of an earlier job is copied.
    const bool linked = f->chunks.size() == 1 && movable_[at] && awaited_.contains(f->chunks[0].hash);
    out.push_back(PlannedPart{parts_[i], linked ? 0 : f->size});
    at += f->chunks.size();
  }
  return out;
}

void Rebuild::start() {
  // Memory and threads are the only things here that throw; they end the step as errors, and a
  // thread that cannot be had is the step's error too.
  try {
    builder_ = std::thread([this] { result_ = base::without_throws([&] { return build(); }); });
  } catch (const std::system_error& e) {
    result_ = base::fail(base::os_error(e.code().value()));
  }
}

void Rebuild::announce(ProgressReporter& reporter) {
  std::lock_guard lock(report_mutex_);
  reporter.start_phase("apply", total_, done_);
  reporter_ = &reporter;
}

base::Result<std::vector<PendingRename>> Rebuild::wait() {
  if (builder_.joinable()) builder_.join();
  std::lock_guard lock(report_mutex_);
  reporter_ = nullptr;
  return std::move(result_);
}

void Rebuild::add_done(std::uint64_t bytes) {
  std::lock_guard lock(report_mutex_);
  done_ = base::add_saturating(done_, bytes);
  if (reporter_) reporter_->report_progress("apply", done_, total_, false);
}

base::Result<std::vector<PendingRename>> Rebuild::build() {
  std::vector<PendingRename> pending;
  if (files_.empty()) return pending;
  // Every buffer of the step is made here, once: fresh memory costs more to touch than to copy.
  auto write_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(WRITE_BUFFER_SIZE);
  PartWriter writer(write_buffer.get());
  Blake3Hasher whole;
  SideWorker side;
  Reader reader(*this);
  PartSync sync;

  // A part is made fresh (a planted link at its name goes, never followed) in a folder that is
  // made real when a link stands in its place.
  auto create_part = [&](const std::string& part, unsigned mode) -> base::Result<Fd> {
    auto fd = folder_.create_file(part, mode);
    if (!fd) return base::fail(fd.error().wrap(folder_.text_of(part)));
    if (made_.empty() || made_.back() != part) made_.push_back(part);
    if (auto r = platform::set_mode(fd->get(), mode); !r)
      return base::fail(r.error().wrap(folder_.text_of(part)));
    return fd;
  };
  for (std::size_t i = 0; i < files_.size(); ++i) {
    const FileEntry* f = files_[i];
    if (const std::size_t slash = f->path.rfind('/'); slash != std::string::npos) {
      if (auto r = folder_.make_dirs(std::string_view(f->path).substr(0, slash)); !r)
        return base::fail(r.error());
    }
    const std::string& part = parts_[i];
    const unsigned mode = f->path == manifest_.exe ? 0755 : 0644;
    auto made = create_part(part, mode);
    if (!made) return base::fail(std::move(made.error()));
    Fd fd = std::move(*made);
    writer.start(fd.get());
    whole.reset();

    // What was written stays in the part file when the step ends early, as a dropped buffer would
    // leave it.
    auto end_early = [&](base::Error e) {
      (void)writer.flush();
      return base::fail(std::move(e));
    };

    std::string moved;  // the store file the part now is
    for (const Chunk& c : f->chunks) {
      if (cancel_.load()) return end_early(base::Error("cancelled"));
      if (stop_.load()) return end_early(base::Error(std::string(ABANDONED)));
      std::optional<Reader::Item> item = reader.next();
      if (!item) return end_early(base::os_error(ENOMEM));  // the reader ran out of memory
      if (!item->ok) {
        if (item->corrupt_store_file) (void)folder_.remove_file(*item->corrupt_store_file);
        return end_early(std::move(item->error));
      }
      if (!item->movable.empty()) {
        fd.reset();
        auto linked = move_in_part(folder_, item->movable, part, mode, item->movable_identity);
        if (!linked) return base::fail(std::move(linked.error()));
        if (*linked) {
          fd = std::move(**linked);  // synced below as the part it now is
          moved = std::move(item->movable);
          reader.release(item->slot);
          add_done(c.size);
          continue;
        }
        auto again = create_part(part, mode);
        if (!again) return base::fail(std::move(again.error()));
        fd = std::move(*again);
        writer.start(fd.get());
      }
      const std::span<const std::uint8_t> bytes(reader.data(item->slot), static_cast<std::size_t>(c.size));
      side.post([&] { whole.update(bytes); });
      auto written = writer.write(bytes);
      side.wait();
      reader.release(item->slot);
      if (!written) return end_early(std::move(written.error()));
      add_done(c.size);
    }
    // A part that is a store file's second name was written by the download and needs its sync
    // as much as one written here.
    if (moved.empty()) {
      if (auto r = writer.flush(); !r) return base::fail(r.error());
    }
    // A moved chunk is the whole file, and its bytes were checked against the chunk's hash.
    if ((moved.empty() ? whole.finish_hex() : f->chunks[0].hash) != f->hash) {
      fd.reset();
      (void)folder_.remove_file(part);
      return base::fail(f->path + " собрался не тем");
    }
    sync.add(std::move(fd), folder_.text_of(part));
    pending.push_back(PendingRename{part, &f->path, std::move(moved)});
  }
  if (auto r = sync.finish(); !r) return base::fail(std::move(r.error()));
  return pending;
}

}  // namespace engine
