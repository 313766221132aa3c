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
#include "engine/chunk_reader.h"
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

using platform::Fd;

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

}  // namespace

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
  ChunkReader reader({folder_, sources_, chunks_, movable_, largest_, awaited_, arrivals_});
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
      if (stop_.load()) return end_early(base::Error(std::string(REBUILD_ABANDONED)));
      std::optional<ChunkReader::Item> item = reader.next();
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
