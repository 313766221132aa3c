#include "engine/apply.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/saturating.h"
#include "engine/blake3_hex.h"
#include "engine/installed.h"
#include "engine/pipeline.h"
#include "platform/file_io.h"
#include "platform/game_folder.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t WRITE_BUFFER_SIZE = 1u << 20;
// Linux backs one large write to a new file with large page-cache folios, each of which needs
// contiguous free memory that may have to be freshly provided (several times slower than reusing
// freed pages, in virtual machines especially); writes of this size keep to folios that freed
// memory can serve, at no measurable cost in system calls.
constexpr std::size_t WRITE_CALL_LIMIT = 256u << 10;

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
    return platform::write_all(fd_, {p, n}, WRITE_CALL_LIMIT);
  }

  std::uint8_t* buffer_;
  int fd_ = -1;
  std::size_t used_ = 0;
};

// Reads and checks the chunks of the whole rebuild, in rebuild order, on a thread of its own, a few
// chunks ahead of the writer. Reading ahead has no effect of its own: every outcome, a failure
// included, reaches the writer in order and only acts when the writer gets to that chunk.
class ChunkReader {
 public:
  struct Item {
    std::size_t slot = 0;
    bool ok = true;
    base::Error error;                              // !ok: the step's error for this chunk
    std::optional<std::string> corrupt_store_file;  // a store file to remove before failing
    // ok: a store file that may become the part file as it is (see `movable`). Both are paths
    // below the game folder.
    std::string movable;
  };

  // `movable[i]`: chunk i makes a whole file alone and is not needed after it.
  ChunkReader(const platform::GameFolder& folder, std::vector<const Chunk*> chunks, std::vector<bool> movable,
              const ChunkSources& sources, std::size_t buffer_size)
      : folder_(folder),
        chunks_(std::move(chunks)),
        movable_(std::move(movable)),
        sources_(sources),
        store_prefix_(std::string(CHUNK_STORE) + "/") {
    for (std::size_t i = 0; i < SLOTS; ++i) {
      slots_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(std::max<std::size_t>(buffer_size, 1));
      free_.push(i);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~ChunkReader() {
    free_.close();
    full_.close();
    thread_.join();
  }
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  std::optional<Item> next() { return full_.pop(); }
  std::uint8_t* data(std::size_t slot) { return slots_[slot].get(); }
  void release(std::size_t slot) { free_.push(slot); }

 private:
  static constexpr std::size_t SLOTS = 3;

  // Memory is the one thing that can fail here without an error value; the reader then closes the
  // queues, which the writer takes as that failure.
  void run() {
    try {
      read_all();
    } catch (...) {
      free_.close();
      full_.close();
    }
  }

  void read_all() {
    for (std::size_t i = 0; i < chunks_.size(); ++i) {
      std::optional<std::size_t> slot = free_.pop();
      if (!slot) return;
      Item item = read_chunk(*chunks_[i], *slot, movable_[i]);
      const bool failed = !item.ok;
      if (!full_.push(std::move(item)) || failed) return;
    }
  }

  Item read_chunk(const Chunk& c, std::size_t slot, bool movable) {
    Item item{slot, false, {}, {}};
    const auto found = sources_.find(c.hash);
    if (found == sources_.end()) {
      item.error = base::Error("нет куска " + c.hash);
      return item;
    }
    if (c.size > MAX_CHUNK_SIZE) {
      item.error = base::Error("кусок " + c.hash + " длиной " + std::to_string(c.size) + " байт больше " +
                               std::to_string(MAX_CHUNK_SIZE));
      return item;
    }
    const ChunkSource& src = found->second;
    std::uint8_t* const buf = slots_[slot].get();
    const std::size_t size = static_cast<std::size_t>(c.size);
    const bool stored = src.kind == ChunkSource::Kind::Stored;
    // Sources are read beneath the game folder like every other path of the job.
    const std::optional<std::string_view> relative = folder_.relative_of(src.path);
    if (!relative) {
      item.error = base::Error(src.path + " lies outside the game folder");
      return item;
    }
    // Only files of this folder's chunk store are ours to throw away.
    const bool in_store = stored && relative->size() > store_prefix_.size() &&
                          relative->starts_with(store_prefix_) &&
                          relative->find('/', store_prefix_.size()) == std::string::npos;
    auto corrupt = [&] {
      item.error = base::Error(mismatch_text(c.hash));
      if (in_store) item.corrupt_store_file = std::string(*relative);
      return item;
    };

    // A FIFO in a source's place must not block the job where no cancel reaches it: the open
    // does not wait on one.
    auto opened = folder_.open_read(*relative);
    if (!opened) {
      item.error = std::move(opened.error());
      return item;
    }
    const Fd fd = std::move(*opened);
    if (stored) {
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
      // A store file with another name besides (a target of an earlier job that ended before it
      // removed the store) must not get a third: that would tie two game files together.
      if (movable && in_store) {
        auto st = platform::status_of(fd.get());
        if (st && S_ISREG(st->st_mode) && st->st_nlink == 1) item.movable = std::string(*relative);
      }
    } else {
      if (src.offset > static_cast<std::uint64_t>(INT64_MAX) - c.size) {
        item.error = base::os_error(EINVAL);
        return item;
      }
      auto got = read_fully(fd.get(), buf, size, src.offset);
      if (!got) {
        item.error = std::move(got.error());
        return item;
      }
      if (*got != size) {
        item.error = base::Error("unexpected end of file");
        return item;
      }
    }
    if (blake3_hex({buf, size}) != c.hash) {
      item.movable.clear();
      return corrupt();
    }
    item.ok = true;
    return item;
  }

  const platform::GameFolder& folder_;
  std::vector<const Chunk*> chunks_;
  std::vector<bool> movable_;
  const ChunkSources& sources_;
  std::string store_prefix_;  // the chunk store's path below the folder, and "/"
  std::unique_ptr<std::uint8_t[]> slots_[SLOTS];
  BoundedQueue<std::size_t> free_{SLOTS};
  BoundedQueue<Item> full_{SLOTS};
  std::thread thread_;
};

struct PendingRename {
  std::string part;           // below the folder
  const std::string* target;  // the manifest path
  std::string moved;          // the store file the part is a second name of, if any
};

// Makes the part file a second name of the verified store file `from`, so that its bytes are not
// written again. The store keeps its name while the file is only a part, so a job that ends early,
// or a crash, leaves the store as the download left it; a later job never gives such a shared file
// a third name (the reader checks the link count). Once the part is renamed over its target, the
// store's name goes (see the renames). False when the file system cannot link; the part is then
// to be written.
base::Result<bool> move_in_part(const platform::GameFolder& folder, const std::string& from,
                                const std::string& part, unsigned mode) {
  (void)folder.remove_file(part);
  if (!folder.link(from, part)) return false;
  auto fd = folder.open_read(part);
  if (!fd) return base::fail(fd.error().wrap(folder.text_of(part)));
  if (auto r = platform::set_mode(fd->get(), mode); !r)
    return base::fail(r.error().wrap(folder.text_of(part)));
  return true;
}

base::Result<void> apply(const platform::GameFolder& folder, const Manifest& manifest,
                         const ChunkSources& sources, const std::unordered_set<std::string_view>& unchanged,
                         const std::atomic<bool>& cancel, ProgressReporter& reporter,
                         const std::optional<std::vector<std::string>>& previous_paths,
                         const std::vector<std::optional<Stamp>>& scanned, bool record_current) {
  // The record already holds this manifest and the very stamps the files have, every file is
  // unchanged and none left the manifest: there is nothing to build, delete or write, only the
  // step's announcements and the chunk store to go.
  if (record_current) {
    reporter.start_phase("apply", 0);
    folder.remove_tree(CHUNK_STORE);
    reporter.report_progress("done", 0, 0, true);
    return {};
  }
  std::vector<const FileEntry*> rebuild;
  std::vector<const Chunk*> chunks;
  std::uint64_t total = 0;
  std::size_t largest = 0;
  std::unordered_map<Hash, std::size_t> last_use;  // chunk hash -> its last index in `chunks`
  for (const FileEntry& f : manifest.files) {
    if (unchanged.contains(f.path)) continue;
    rebuild.push_back(&f);
    total = base::add_saturating(total, f.size);
    for (const Chunk& c : f.chunks) {
      last_use.insert_or_assign(c.hash, chunks.size());
      chunks.push_back(&c);
      if (c.size <= MAX_CHUNK_SIZE) largest = std::max(largest, static_cast<std::size_t>(c.size));
    }
  }
  // A chunk that alone makes a file, at its last use, can become that file without a copy.
  std::vector<bool> movable(chunks.size(), false);
  for (std::size_t i = 0, at = 0; i < rebuild.size(); at += rebuild[i]->chunks.size(), ++i)
    if (rebuild[i]->chunks.size() == 1) movable[at] = last_use.at(rebuild[i]->chunks[0].hash) == at;

  reporter.start_phase("apply", total);
  std::uint64_t done = 0;
  std::vector<PendingRename> pending;

  if (!rebuild.empty()) {
    // Every buffer of the step is made here, once: fresh memory costs more to touch than to copy.
    auto write_buffer = std::make_unique_for_overwrite<std::uint8_t[]>(WRITE_BUFFER_SIZE);
    PartWriter writer(write_buffer.get());
    Blake3Hasher whole;
    SideWorker side;
    ChunkReader reader(folder, std::move(chunks), std::move(movable), sources, largest);

    // A part is made fresh (a planted link at its name goes, never followed) in a folder that is
    // made real when a link stands in its place.
    auto create_part = [&](const std::string& part, unsigned mode) -> base::Result<Fd> {
      auto fd = folder.create_file(part, mode);
      if (!fd) return base::fail(fd.error().wrap(folder.text_of(part)));
      if (auto r = platform::set_mode(fd->get(), mode); !r)
        return base::fail(r.error().wrap(folder.text_of(part)));
      return fd;
    };
    for (const FileEntry* f : rebuild) {
      if (const std::size_t slash = f->path.rfind('/'); slash != std::string::npos) {
        if (auto r = folder.make_dirs(std::string_view(f->path).substr(0, slash)); !r) return r;
      }
      const std::string part = f->path + ".qxpart";
      const unsigned mode = f->path == manifest.exe ? 0755 : 0644;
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
        if (cancel.load()) return end_early(base::Error("cancelled"));
        std::optional<ChunkReader::Item> item = reader.next();
        if (!item) return end_early(base::os_error(ENOMEM));  // the reader ran out of memory
        if (!item->ok) {
          if (item->corrupt_store_file) (void)folder.remove_file(*item->corrupt_store_file);
          return end_early(std::move(item->error));
        }
        if (!item->movable.empty()) {
          fd.reset();
          auto linked = move_in_part(folder, item->movable, part, mode);
          if (!linked) return base::fail(std::move(linked.error()));
          if (*linked) {
            moved = std::move(item->movable);
            reader.release(item->slot);
            done = base::add_saturating(done, c.size);
            reporter.report_progress("apply", done, total, false);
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
        done = base::add_saturating(done, c.size);
        reporter.report_progress("apply", done, total, false);
      }
      if (moved.empty()) {
        if (auto r = writer.flush(); !r) return r;
        fd.reset();
      }
      // A moved chunk is the whole file, and its bytes were checked against the chunk's hash.
      if ((moved.empty() ? whole.finish_hex() : f->chunks[0].hash) != f->hash) {
        (void)folder.remove_file(part);
        return base::fail(f->path + " собрался не тем");
      }
      pending.push_back(PendingRename{part, &f->path, std::move(moved)});
    }
  }

  // Nothing is replaced before every part is complete and checked, so sources inside the targets
  // stayed readable for the whole assembly.
  // A target that was a store file under a second name stops being one as soon as it is in place:
  // an installed file never shares its bytes with the store, whatever ends the step later. Its
  // chunk is not lost: the next scan finds it in the target.
  for (const PendingRename& r : pending) {
    if (auto renamed = folder.rename(r.part, *r.target); !renamed)
      return base::fail(
          in_use_error(join_manifest_path(folder.path(), *r.target), std::move(renamed.error())));
    if (!r.moved.empty()) (void)folder.remove_file(r.moved);
  }

  // Nothing rebuilt, nothing left the manifest, and the record already holds this manifest and
  // these very stamps: writing it again would give the same bytes, so it stays as it is.
  if (record_current && rebuild.empty()) {
    folder.remove_tree(CHUNK_STORE);
    reporter.report_progress("done", total, total, true);
    return {};
  }

  std::optional<std::vector<std::string>> read_here;
  if (!previous_paths) {
    read_here.emplace();
    if (std::optional<Installed> previous = read_installed(folder))
      for (FileEntry& f : previous->manifest.files) read_here->push_back(std::move(f.path));
  }
  const std::vector<std::string>& before = previous_paths ? *previous_paths : *read_here;
  if (!before.empty()) {
    std::unordered_set<std::string_view> keep;
    keep.reserve(manifest.files.size());
    for (const FileEntry& f : manifest.files) keep.insert(f.path);
    for (const std::string& path : before) {
      if (keep.contains(path)) continue;
      // A path from disk state that would leave the folder is never deleted; a link goes as the
      // name it is.
      if (is_safe_manifest_path(path)) (void)folder.remove_file(path);
    }
  }

  platform::GameFolder::StatusReader status(folder);
  Stamps stamps;
  stamps.reserve(manifest.files.size());
  for (std::size_t i = 0; i < manifest.files.size(); ++i) {
    const FileEntry& f = manifest.files[i];
    std::optional<Stamp> s;
    if (unchanged.contains(f.path) && i < scanned.size() && scanned[i])
      s = scanned[i];
    else
      s = stamp_at(status, f.path);
    if (s)
      stamps.insert_or_assign(f.path, *s);
    else
      stamps.erase(f.path);
  }
  if (auto r = write_installed(folder, manifest, stamps); !r) return r;

  folder.remove_tree(CHUNK_STORE);

  reporter.report_progress("done", total, total, true);
  return {};
}

}  // namespace

base::Error in_use_error(const fs::path& path, base::Error system_error) {
  return base::Error("in-use: " + path.string() + ": " + system_error.text());
}

base::Result<void> apply_install(const platform::GameFolder& folder, const Manifest& manifest,
                                 ScanResult scan, const std::atomic<bool>& cancel) {
  // Memory and threads are the only things here that throw; they end the step as errors.
  return base::without_throws([&] {
    const Manifest& h = scan.recorded_header;
    const bool record_current = scan.recorded_files_current && h.format == manifest.format &&
                                h.version == manifest.version && h.built == manifest.built &&
                                h.exe == manifest.exe;
    return apply(folder, manifest, scan.sources, scan.unchanged, cancel, scan.reporter, scan.previous_paths,
                 scan.stamps, record_current);
  });
}

}  // namespace engine
