#include "engine/scan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "base/saturating.h"
#include "engine/file_hasher.h"
#include "engine/installed.h"
#include "engine/stamp_prefetch.h"
#include "platform/file_io.h"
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

struct Queued {
  const std::string* path;
  const FileEntry* entry;  // the new manifest's, or nothing for a file of the previous one only
  std::string file;
  Stamp stamp;
};

base::Error cancelled_in_io() {
  return ManifestError::io(base::Error("cancelled")).to_error();
}

bool same_entry(const FileEntry& a, const FileEntry& b) {
  return a.path == b.path && a.size == b.size && a.hash == b.hash &&
         std::equal(a.chunks.begin(), a.chunks.end(), b.chunks.begin(), b.chunks.end(),
                    [](const Chunk& x, const Chunk& y) {
                      return x.size == y.size && x.packed == y.packed && x.hash == y.hash;
                    });
}

// In ascending byte-wise order of their paths, entries that share a path in manifest order.
template <class Entry>
void sort_by_path(std::vector<Entry*>& files) {
  std::stable_sort(files.begin(), files.end(), [](Entry* a, Entry* b) { return a->path < b->path; });
}

base::Result<ScanResult> scan(const platform::GameFolder& folder, const std::vector<FileEntry>& files,
                              bool repair, const std::atomic<bool>& cancel, ProgressReporter& reporter,
                              InstalledReader* reader, ChunkSources& sources,
                              std::unordered_set<std::string>& unchanged) {
  // The new-file index: the later entry of a path is the one that counts.
  std::vector<const FileEntry*> fresh;
  fresh.reserve(files.size());
  for (const FileEntry& f : files) fresh.push_back(&f);
  sort_by_path(fresh);
  // One entry per path: the later one.
  std::size_t unique = 0;
  for (const FileEntry* f : fresh) {
    if (unique > 0 && fresh[unique - 1]->path == f->path)
      fresh[unique - 1] = f;
    else
      fresh[unique++] = f;
  }
  fresh.resize(unique);

  // Their metadata is read while the previous state is.
  const fs::path& dir = folder.path();
  StampPrefetch prefetch(folder, fresh);
  // Its chunk hashes and stamps move into the result as the trust pass goes; nothing else reads them.
  std::optional<Installed> previous;
  if (!repair) previous = reader != nullptr ? reader->take() : read_installed(folder);
  // Whether the record can stay as it is: compared before the trust pass moves its hashes out.
  bool recorded_current =
      previous && previous->manifest.files.size() == files.size() &&
      previous->stamps.size() == files.size() &&
      std::equal(files.begin(), files.end(), previous->manifest.files.begin(), same_entry);
  std::size_t trusted_unchanged = 0;
  Manifest recorded_header;
  if (recorded_current) {
    recorded_header.format = previous->manifest.format;
    recorded_header.version = previous->manifest.version;
    recorded_header.built = previous->manifest.built;
    recorded_header.exe = previous->manifest.exe;
  }

  list_chunk_store(folder, sources);

  std::vector<FileEntry*> before;
  if (previous) {
    before.reserve(previous->manifest.files.size());
    for (FileEntry& f : previous->manifest.files) {
      // "installed.json" is on disk where anything may have changed it; only paths that stay
      // inside the folder are ever opened.
      if (is_safe_manifest_path(f.path)) before.push_back(&f);
    }
    sort_by_path(before);
  }
  // Previous entries whose path the new manifest has too; the others are the files that left it.
  std::vector<bool> kept(previous ? previous->manifest.files.size() : 0, false);
  std::size_t chunk_count = 0;
  for (const FileEntry* f : fresh) chunk_count += f->chunks.size();
  sources.reserve(sources.size() + chunk_count);
  Stamps stamps;
  stamps.reserve(fresh.size());
  unchanged.reserve(fresh.size());

  const std::vector<std::optional<Stamp>>& fresh_stamps = prefetch.wait();
  std::vector<Queued> queue;
  std::uint64_t total = 0;
  // The path list is the sorted union of both lists, walked in one pass.
  for (std::size_t i = 0, j = 0; i < fresh.size() || j < before.size();) {
    const FileEntry* now_entry = nullptr;
    FileEntry* before_entry = nullptr;  // the first previous entry of the path
    std::optional<Stamp> now;
    const bool in_fresh = i < fresh.size() && (j == before.size() || !(before[j]->path < fresh[i]->path));
    const bool in_before = j < before.size() && (i == fresh.size() || !(fresh[i]->path < before[j]->path));
    if (in_before) {
      before_entry = before[j];
      for (; j < before.size() && before[j]->path == before_entry->path; ++j)
        if (in_fresh) kept[static_cast<std::size_t>(before[j] - previous->manifest.files.data())] = true;
    }
    if (in_fresh) {
      now_entry = fresh[i];
      now = fresh_stamps[i++];
    } else {
      now = stamp_at(folder, before_entry->path);
    }
    const std::string& p = now_entry != nullptr ? now_entry->path : before_entry->path;
    if (!now) continue;  // missing, unreadable metadata, or written before 1970: counts as absent
    std::string file = join_manifest_text(dir, p);
    const auto stamp = before_entry != nullptr ? previous->stamps.find(p) : Stamps::iterator{};
    if (before_entry != nullptr && stamp != previous->stamps.end() && stamp->second == *now) {
      std::uint64_t at = 0;
      for (std::size_t k = 0; k < before_entry->chunks.size(); ++k) {
        Chunk& c = before_entry->chunks[k];
        // A key that is already there is not moved from.
        const auto [it, added] = sources.try_emplace(std::move(c.hash));
        // The last source of the file takes its text over instead of a copy.
        const bool last = k + 1 == before_entry->chunks.size();
        if (added) it->second = ChunkSource::in_file(last ? std::move(file) : file, at);
        at += c.size;
      }
      if (now_entry != nullptr && now_entry->hash == before_entry->hash) {
        unchanged.insert(p);
        stamps.insert(previous->stamps.extract(stamp));
        ++trusted_unchanged;
      }
      continue;
    }
    total = base::add_saturating(total, now->size);
    queue.push_back(Queued{&p, now_entry, std::move(file), *now});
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
    const struct stat& st = *status;
    if (S_ISDIR(st.st_mode)) return base::fail(base::os_error(EISDIR));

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
        S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : UINT64_MAX);
    switch (outcome.kind) {
      case FileHasher::Outcome::Kind::Stopped:
        if (was_cancelled) return base::fail(cancelled_in_io());
        return base::fail(base::os_error(ECANCELED));  // not reached: only the callback stops
      case FileHasher::Outcome::Kind::ReadError:
        return base::fail(ManifestError::io(outcome.error).to_error());
      case FileHasher::Outcome::Kind::Failed: return base::fail(outcome.error);
      case FileHasher::Outcome::Kind::Done: {
        if (q.entry != nullptr && q.entry->hash == outcome.digest) {
          unchanged.insert(*q.path);
          stamps.emplace(*q.path, q.stamp);
        }
        break;
      }
    }
  }
  hasher.reset();

  if (cancel.load()) return base::fail("cancelled");
  std::optional<std::vector<std::string>> previous_paths;
  if (!repair) {
    previous_paths.emplace();
    if (previous) {
      for (std::size_t k = 0; k < previous->manifest.files.size(); ++k) {
        const std::string& path = previous->manifest.files[k].path;
        // A path that would leave the folder is never deleted, so it need not be handed on.
        if (!kept[k] && is_safe_manifest_path(path)) previous_paths->push_back(path);
      }
    }
  }
  // Every path trusted and unchanged once: no duplicate paths, and no stamp taken anew.
  recorded_current = recorded_current && trusted_unchanged == files.size();
  return ScanResult{std::move(sources),        std::move(unchanged), std::move(reporter),
                    std::move(previous_paths), std::move(stamps),    recorded_current,
                    std::move(recorded_header)};
}

}  // namespace

base::Result<ScanResult> scan_install_dir(const platform::GameFolder& folder,
                                          const std::vector<FileEntry>& files, bool repair,
                                          const std::atomic<bool>& cancel, ProgressReporter reporter,
                                          InstalledReader* previous) {
  ChunkSources sources;
  std::unordered_set<std::string> unchanged;
  // Memory and threads are the only things here that throw; they end the scan as errors.
  return base::without_throws(
      [&] { return scan(folder, files, repair, cancel, reporter, previous, sources, unchanged); });
}

}  // namespace engine
