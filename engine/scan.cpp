#include "engine/scan.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "base/saturating.h"
#include "engine/file_hasher.h"
#include "engine/installed.h"
#include "engine/manifest_error.h"
#include "engine/manifest_path.h"
#include "engine/previous_state.h"
#include "engine/stamp_prefetch.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

namespace {

bool is_hex_name(std::string_view name) {
  if (name.size() != 64) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A 64-byte name of hex digits is valid text as it stands, and a name with bytes that are not
// text cannot be one, so the raw bytes decide exactly as the decoded name would.
void list_chunk_store(const platform::GameFolder& folder, ChunkSources& sources) {
  auto names = folder.list(CHUNK_STORE);
  if (!names) return;
  const std::string store = folder.text_of(CHUNK_STORE);
  for (std::string& name : *names) {
    if (is_hex_name(name)) sources.try_emplace(name, ChunkSource::stored(store + "/" + name));
  }
}

// Unchanged paths are views of the new manifest's own.
void unchanged_insert(std::unordered_set<std::string_view>& unchanged, const std::string& path) {
  unchanged.insert(std::string_view(path));
}

struct Queued {
  const std::string* path;
  const FileEntry* entry;  // the new manifest's, or nothing for a file of the previous one only
  std::string file;
  Stamp stamp;
};

base::Error cancelled_in_io() {
  return ManifestError::io(base::Error("cancelled")).to_error();
}

// In ascending byte-wise order of their paths, entries that share a path in manifest order.
template <class Entry, class Path>
void sort_by_path(std::vector<Entry>& files, Path path) {
  const auto less = [&](const Entry& a, const Entry& b) { return path(a) < path(b); };
  // A feed's manifest and the state written from it are usually in order already.
  if (!std::is_sorted(files.begin(), files.end(), less)) std::stable_sort(files.begin(), files.end(), less);
}

// A previous entry with its place in the previous manifest.
struct Before {
  const FileEntry* entry;
  std::size_t place;
};

// The new-file index: each path once, in path order, its later entry being the one that counts.
std::vector<const FileEntry*> index_new_files(const std::vector<FileEntry>& files) {
  std::vector<const FileEntry*> fresh;
  fresh.reserve(files.size());
  for (const FileEntry& f : files) fresh.push_back(&f);
  sort_by_path(fresh, [](const FileEntry* f) -> const std::string& { return f->path; });
  std::size_t unique = 0;
  for (const FileEntry* f : fresh) {
    if (unique > 0 && fresh[unique - 1]->path == f->path)
      fresh[unique - 1] = f;
    else
      fresh[unique++] = f;
  }
  fresh.resize(unique);
  return fresh;
}

// One scan, stage by stage; what a stage hands on to the next is kept here.
class Scan {
 public:
  Scan(const platform::GameFolder& folder, const std::vector<FileEntry>& files, bool repair,
       const std::atomic<bool>& cancel, ScanResult& out)
      : folder_(folder),
        files_(files),
        repair_(repair),
        cancel_(cancel),
        out_(out),
        fresh_(index_new_files(files)) {}

  base::Result<void> run() {
    // The new files' metadata is read while the previous state is, which is read against them.
    StampPrefetch prefetch(folder_, fresh_);
    read_previous_state_file();
    list_chunk_store(folder_, out_.sources);
    index_previous_files();
    trust_pass(prefetch);
    out_.reporter.start_phase("scan", total_);
    if (auto r = hash_queued(); !r) return r;
    if (cancel_.load()) return base::fail("cancelled");
    hand_over();
    return {};
  }

 private:
  std::size_t place_of(const FileEntry* f) const { return static_cast<std::size_t>(f - files_.data()); }

  // Update mode: "installed.json" read against the new files, and whether its record can stay as
  // it is: every previous entry is the new entry at its place.
  void read_previous_state_file() {
    if (!repair_) {
      const PathIndex index(files_);
      if (std::optional<PreviousState> read = read_previous_state(folder_, files_, index))
        previous_ = std::make_shared<PreviousState>(std::move(*read));
    }
    recorded_current_ =
        previous_ && previous_->entries.size() == files_.size() && previous_->stamp_count == files_.size();
    for (std::size_t k = 0; recorded_current_ && k < files_.size(); ++k)
      recorded_current_ = previous_->entries[k] == k;
    if (recorded_current_) out_.recorded_header = std::move(previous_->header);
  }

  // The previous entries in path order, those whose path stays inside the folder alone.
  void index_previous_files() {
    if (previous_) {
      before_.reserve(previous_->entries.size());
      for (std::size_t k = 0; k < previous_->entries.size(); ++k) {
        const FileEntry& f = previous_->entry(k, files_);
        // "installed.json" is on disk where anything may have changed it; only paths that stay
        // inside the folder are ever opened.
        if (is_safe_manifest_path(f.path)) before_.push_back(Before{&f, k});
      }
      sort_by_path(before_, [](const Before& b) -> const std::string& { return b.entry->path; });
      // The sources of trusted files point into its entries until they are recorded.
      out_.sources.keep(previous_);
    }
    out_.sources.set_dir(folder_.path().native());
  }

  // Every path of either list, walked in one pass over their sorted union: a file whose stamp is
  // the recorded one is trusted, any other that is there goes to the queue of files to hash.
  void trust_pass(StampPrefetch& prefetch) {
    kept_.assign(previous_ ? previous_->entries.size() : 0, false);
    // The recorded stamps become the result's: each is kept only for a file found unchanged.
    stamps_ = previous_ ? std::move(previous_->stamps) : std::vector<std::optional<Stamp>>(files_.size());
    found_unchanged_.assign(files_.size(), false);
    out_.unchanged.reserve(fresh_.size());
    out_.sources.reserve_trusted(fresh_.size() + before_.size());

    const std::vector<std::optional<Stamp>>& fresh_stamps = prefetch.wait();
    for (std::size_t i = 0, j = 0; i < fresh_.size() || j < before_.size();) {
      const FileEntry* now_entry = nullptr;
      const FileEntry* before_entry = nullptr;  // the first previous entry of the path
      std::optional<Stamp> now;
      const bool in_fresh =
          i < fresh_.size() && (j == before_.size() || !(before_[j].entry->path < fresh_[i]->path));
      const bool in_before =
          j < before_.size() && (i == fresh_.size() || !(fresh_[i]->path < before_[j].entry->path));
      if (in_before) {
        before_entry = before_[j].entry;
        for (; j < before_.size() && before_[j].entry->path == before_entry->path; ++j)
          if (in_fresh) kept_[before_[j].place] = true;
      }
      if (in_fresh) {
        now_entry = fresh_[i];
        now = fresh_stamps[i++];
      } else {
        now = stamp_at(folder_, before_entry->path);
      }
      // Missing, unreadable metadata, or written before 1970: counts as absent.
      if (now) judge(now_entry, before_entry, *now);
    }
  }

  // One path that is there, with its new entry, its first previous entry (either may be missing)
  // and its stamp now.
  void judge(const FileEntry* now_entry, const FileEntry* before_entry, const Stamp& now) {
    const std::string& p = now_entry != nullptr ? now_entry->path : before_entry->path;
    const Stamp* recorded = nullptr;
    if (before_entry != nullptr) {
      if (now_entry != nullptr) {
        if (const std::optional<Stamp>& s = stamps_[place_of(now_entry)]) recorded = &*s;
      } else if (const auto it = previous_->other_stamps.find(p); it != previous_->other_stamps.end()) {
        recorded = &it->second;
      }
    }
    if (recorded != nullptr && *recorded == now) {
      out_.sources.add_trusted(*before_entry);  // its path is `p`
      if (now_entry != nullptr && now_entry->hash == before_entry->hash) {
        unchanged_insert(out_.unchanged, now_entry->path);
        found_unchanged_[place_of(now_entry)] = true;
        ++trusted_unchanged_;
      }
      return;
    }
    total_ = base::add_saturating(total_, now.size);
    queue_.push_back(Queued{&p, now_entry, join_manifest_text(folder_.path(), p), now});
  }

  // Every queued file read and cut, its chunks recorded where it lies.
  base::Result<void> hash_queued() {
    std::unique_ptr<FileHasher> hasher;
    std::uint64_t done = 0;
    for (const Queued& q : queue_)
      if (auto r = hash_file(q, hasher, done); !r) return r;
    return {};
  }

  base::Result<void> hash_file(const Queued& q, std::unique_ptr<FileHasher>& hasher, std::uint64_t& done) {
    // O_NONBLOCK changes nothing for a regular file; a FIFO in a file's place then reads as empty
    // instead of blocking the job where no cancel can reach it.
    auto fd = folder_.open_read(*q.path);
    if (!fd) return base::fail(fd.error());
    // Opening a folder for reading succeeds here, unlike on other systems; refuse it as the open
    // itself so that a folder in a file's place fails the same way everywhere.
    auto status = platform::status_of(fd->get());
    if (!status) return base::fail(status.error());
    if (status->kind == platform::FileKind::Folder) return base::fail(base::os_error(EISDIR));

    if (!hasher) hasher = std::make_unique<FileHasher>(total_);
    bool was_cancelled = false;
    const FileHasher::Outcome outcome = hasher->hash_file(
        fd->get(),
        [&](std::uint64_t offset, std::size_t length, const std::string& h) {
          if (cancel_.load()) {
            was_cancelled = true;
            return false;
          }
          const auto [it, added] = out_.sources.try_emplace(h);
          if (added) it->second = ChunkSource::in_file(q.file, offset);
          done = base::add_saturating(done, length);
          out_.reporter.report_progress("scan", done, total_, false);
          return true;
        },
        status->kind == platform::FileKind::Regular ? status->size : UINT64_MAX);
    switch (outcome.kind) {
      case FileHasher::Outcome::Kind::Stopped:
        if (was_cancelled) return base::fail(cancelled_in_io());
        return base::fail(base::os_error(ECANCELED));  // not reached: only the callback stops
      case FileHasher::Outcome::Kind::ReadError:
        return base::fail(ManifestError::io(outcome.error).to_error());
      case FileHasher::Outcome::Kind::Failed: return base::fail(outcome.error);
      case FileHasher::Outcome::Kind::Done: {
        if (q.entry != nullptr && q.entry->hash == outcome.digest) {
          unchanged_insert(out_.unchanged, q.entry->path);
          found_unchanged_[place_of(q.entry)] = true;
          stamps_[place_of(q.entry)] = q.stamp;
        }
        break;
      }
    }
    return {};
  }

  // What the apply step is handed besides the sources: the files that left the manifest, the
  // stamps of the unchanged files, and whether the record can stay as it is.
  void hand_over() {
    if (!repair_) {
      out_.previous_paths.emplace();
      if (previous_) {
        for (std::size_t k = 0; k < previous_->entries.size(); ++k) {
          const std::string& path = previous_->entry(k, files_).path;
          // A path that would leave the folder is never deleted, so it need not be handed on.
          if (!kept_[k] && is_safe_manifest_path(path)) out_.previous_paths->push_back(path);
        }
      }
    } else {
      out_.previous_paths = leaving_paths(folder_, files_);
    }
    for (std::size_t k = 0; k < stamps_.size(); ++k)
      if (!found_unchanged_[k]) stamps_[k].reset();
    out_.stamps = std::move(stamps_);
    // Every path trusted and unchanged once: no duplicate paths, and no stamp taken anew.
    out_.recorded_files_current = recorded_current_ && trusted_unchanged_ == files_.size();
    // Only when nothing is to be built may the sources wait: whatever builds asks for them, perhaps
    // from several threads.
    if (!out_.recorded_files_current) out_.sources.settle();
  }

  const platform::GameFolder& folder_;
  const std::vector<FileEntry>& files_;
  const bool repair_;
  const std::atomic<bool>& cancel_;
  ScanResult& out_;

  const std::vector<const FileEntry*> fresh_;
  std::shared_ptr<PreviousState> previous_;
  bool recorded_current_ = false;
  std::vector<Before> before_;
  // Previous entries whose path the new manifest has too; the others are the files that left it.
  std::vector<bool> kept_;
  std::vector<std::optional<Stamp>> stamps_;  // by place in the new manifest
  std::vector<bool> found_unchanged_;         // by place in the new manifest
  std::size_t trusted_unchanged_ = 0;
  std::vector<Queued> queue_;
  std::uint64_t total_ = 0;  // the bytes of the queued files
};

}  // namespace

void ChunkSources::settle() const {
  if (pending_.empty()) return;
  // Recorded in the order they were found, each after the sources recorded before it and before
  // any recorded after it (the first source of a hash stays).
  const std::vector<const FileEntry*> pending = std::move(pending_);
  pending_.clear();
  for (const FileEntry* t : pending) {
    std::string file = dir_;
    if (!file.empty() && file.back() != '/') file += '/';
    file += t->path;
    std::uint64_t at = 0;
    for (std::size_t k = 0; k < t->chunks.size(); ++k) {
      const Chunk& c = t->chunks[k];
      const auto [it, added] = map_.try_emplace(c.hash);
      // The last source of the file takes its text over instead of a copy.
      if (added) it->second = ChunkSource::in_file(k + 1 == t->chunks.size() ? std::move(file) : file, at);
      at += c.size;
    }
  }
}

std::vector<std::string> leaving_paths(const platform::GameFolder& folder,
                                       const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  std::optional<Installed> installed = read_installed(folder);
  if (!installed) return out;
  std::unordered_set<std::string_view> now;
  now.reserve(files.size());
  for (const FileEntry& f : files) now.insert(f.path);
  for (FileEntry& f : installed->manifest.files)
    if (!now.contains(f.path) && is_safe_manifest_path(f.path)) out.push_back(std::move(f.path));
  return out;
}

base::Result<ScanResult> scan_install_dir(const platform::GameFolder& folder,
                                          const std::vector<FileEntry>& files, bool repair,
                                          const std::atomic<bool>& cancel, ProgressReporter reporter) {
  ScanResult out{{}, {}, std::move(reporter), {}, {}, false, {}};
  // Memory and threads are the only things here that throw; they end the scan as errors.
  auto r = base::without_throws([&] { return Scan(folder, files, repair, cancel, out).run(); });
  if (!r) return base::fail(std::move(r.error()));
  return out;
}

}  // namespace engine
