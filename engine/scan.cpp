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

namespace fs = std::filesystem;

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

base::Result<void> scan(const platform::GameFolder& folder, const std::vector<FileEntry>& files, bool repair,
                        const std::atomic<bool>& cancel, ScanResult& out) {
  ChunkSources& sources = out.sources;
  ProgressReporter& reporter = out.reporter;
  // The new-file index: the later entry of a path is the one that counts.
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
  const auto place_of = [&](const FileEntry* f) { return static_cast<std::size_t>(f - files.data()); };

  // Their metadata is read while the previous state is, which is read against them.
  const fs::path& dir = folder.path();
  StampPrefetch prefetch(folder, fresh);
  std::shared_ptr<PreviousState> previous;
  if (!repair) {
    const PathIndex index(files);
    if (std::optional<PreviousState> read = read_previous_state(folder, files, index))
      previous = std::make_shared<PreviousState>(std::move(*read));
  }
  // Whether the record can stay as it is: every previous entry is the new entry at its place.
  bool recorded_current =
      previous && previous->entries.size() == files.size() && previous->stamp_count == files.size();
  for (std::size_t k = 0; recorded_current && k < files.size(); ++k)
    recorded_current = previous->entries[k] == k;
  if (recorded_current) out.recorded_header = std::move(previous->header);

  list_chunk_store(folder, sources);

  std::vector<Before> before;
  if (previous) {
    before.reserve(previous->entries.size());
    for (std::size_t k = 0; k < previous->entries.size(); ++k) {
      const FileEntry& f = previous->entry(k, files);
      // "installed.json" is on disk where anything may have changed it; only paths that stay
      // inside the folder are ever opened.
      if (is_safe_manifest_path(f.path)) before.push_back(Before{&f, k});
    }
    sort_by_path(before, [](const Before& b) -> const std::string& { return b.entry->path; });
    // The sources of trusted files point into its entries until they are recorded.
    sources.keep(previous);
  }
  sources.set_dir(dir.native());
  // Previous entries whose path the new manifest has too; the others are the files that left it.
  std::vector<bool> kept(previous ? previous->entries.size() : 0, false);
  // The recorded stamps become the result's: each is kept only for a file found unchanged.
  std::vector<std::optional<Stamp>> stamps =
      previous ? std::move(previous->stamps) : std::vector<std::optional<Stamp>>(files.size());
  std::vector<bool> found_unchanged(files.size(), false);
  std::size_t trusted_unchanged = 0;
  out.unchanged.reserve(fresh.size());
  sources.reserve_trusted(fresh.size() + before.size());

  const std::vector<std::optional<Stamp>>& fresh_stamps = prefetch.wait();
  std::vector<Queued> queue;
  std::uint64_t total = 0;
  // The path list is the sorted union of both lists, walked in one pass.
  for (std::size_t i = 0, j = 0; i < fresh.size() || j < before.size();) {
    const FileEntry* now_entry = nullptr;
    const FileEntry* before_entry = nullptr;  // the first previous entry of the path
    std::optional<Stamp> now;
    const bool in_fresh =
        i < fresh.size() && (j == before.size() || !(before[j].entry->path < fresh[i]->path));
    const bool in_before =
        j < before.size() && (i == fresh.size() || !(fresh[i]->path < before[j].entry->path));
    if (in_before) {
      before_entry = before[j].entry;
      for (; j < before.size() && before[j].entry->path == before_entry->path; ++j)
        if (in_fresh) kept[before[j].place] = true;
    }
    if (in_fresh) {
      now_entry = fresh[i];
      now = fresh_stamps[i++];
    } else {
      now = stamp_at(folder, before_entry->path);
    }
    const std::string& p = now_entry != nullptr ? now_entry->path : before_entry->path;
    if (!now) continue;  // missing, unreadable metadata, or written before 1970: counts as absent
    const Stamp* recorded = nullptr;
    if (before_entry != nullptr) {
      if (now_entry != nullptr) {
        if (const std::optional<Stamp>& s = stamps[place_of(now_entry)]) recorded = &*s;
      } else if (const auto it = previous->other_stamps.find(p); it != previous->other_stamps.end()) {
        recorded = &it->second;
      }
    }
    if (recorded != nullptr && *recorded == *now) {
      sources.add_trusted(*before_entry);  // its path is `p`
      if (now_entry != nullptr && now_entry->hash == before_entry->hash) {
        unchanged_insert(out.unchanged, now_entry->path);
        found_unchanged[place_of(now_entry)] = true;
        ++trusted_unchanged;
      }
      continue;
    }
    total = base::add_saturating(total, now->size);
    queue.push_back(Queued{&p, now_entry, join_manifest_text(dir, p), *now});
  }

  reporter.start_phase("scan", total);

  std::unique_ptr<FileHasher> hasher;
  std::uint64_t done = 0;
  for (const Queued& q : queue) {
    // O_NONBLOCK changes nothing for a regular file; a FIFO in a file's place then reads as empty
    // instead of blocking the job where no cancel can reach it.
    auto fd = folder.open_read(*q.path);
    if (!fd) return base::fail(fd.error());
    // Opening a folder for reading succeeds here, unlike on other systems; refuse it as the open
    // itself so that a folder in a file's place fails the same way everywhere.
    auto status = platform::status_of(fd->get());
    if (!status) return base::fail(status.error());
    if (status->kind == platform::FileKind::Folder) return base::fail(base::os_error(EISDIR));

    if (!hasher) hasher = std::make_unique<FileHasher>(total);
    bool was_cancelled = false;
    const FileHasher::Outcome outcome = hasher->hash_file(
        fd->get(),
        [&](std::uint64_t offset, std::size_t length, const std::string& h) {
          if (cancel.load()) {
            was_cancelled = true;
            return false;
          }
          const auto [it, added] = sources.try_emplace(h);
          if (added) it->second = ChunkSource::in_file(q.file, offset);
          done = base::add_saturating(done, length);
          reporter.report_progress("scan", done, total, false);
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
          unchanged_insert(out.unchanged, q.entry->path);
          found_unchanged[place_of(q.entry)] = true;
          stamps[place_of(q.entry)] = q.stamp;
        }
        break;
      }
    }
  }
  hasher.reset();

  if (cancel.load()) return base::fail("cancelled");
  if (!repair) {
    out.previous_paths.emplace();
    if (previous) {
      for (std::size_t k = 0; k < previous->entries.size(); ++k) {
        const std::string& path = previous->entry(k, files).path;
        // A path that would leave the folder is never deleted, so it need not be handed on.
        if (!kept[k] && is_safe_manifest_path(path)) out.previous_paths->push_back(path);
      }
    }
  } else {
    out.previous_paths = leaving_paths(folder, files);
  }
  for (std::size_t k = 0; k < stamps.size(); ++k)
    if (!found_unchanged[k]) stamps[k].reset();
  out.stamps = std::move(stamps);
  // Every path trusted and unchanged once: no duplicate paths, and no stamp taken anew.
  out.recorded_files_current = recorded_current && trusted_unchanged == files.size();
  // Only when nothing is to be built may the sources wait: whatever builds asks for them, perhaps
  // from several threads.
  if (!out.recorded_files_current) sources.settle();
  return {};
}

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
  auto r = base::without_throws([&] { return scan(folder, files, repair, cancel, out); });
  if (!r) return base::fail(std::move(r.error()));
  return out;
}

}  // namespace engine
