#include "engine/apply.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "engine/background_removal.h"
#include "engine/installed.h"
#include "engine/manifest_path.h"
#include "platform/file_io.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

namespace fs = std::filesystem;

namespace {

// The exe gets its mode whether it was rebuilt or not: a file kept as it was may have been an
// ordinary file of the old version, or lost its mode since.
base::Result<void> make_exe_executable(const platform::GameFolder& folder, const Manifest& manifest) {
  if (std::none_of(manifest.files.begin(), manifest.files.end(),
                   [&](const FileEntry& f) { return f.path == manifest.exe; }))
    return {};
  auto fd = folder.open_read(manifest.exe);
  if (!fd) return base::fail(fd.error().wrap(folder.text_of(manifest.exe)));
  auto st = platform::status_of(fd->get());
  if (!st) return base::fail(st.error().wrap(folder.text_of(manifest.exe)));
  if (st->kind != platform::FileKind::Regular || st->mode == 0755) return {};
  if (auto r = platform::set_mode(fd->get(), 0755); !r)
    return base::fail(r.error().wrap(folder.text_of(manifest.exe)));
  return {};
}

// Everything after the parts are built: the renames, the files that left the manifest, the stamps,
// "installed.json", the chunk store and the closing report.
base::Result<void> complete(const platform::GameFolder& folder, const Manifest& manifest,
                            const std::vector<PendingRename>& pending, bool rebuilt_any, std::uint64_t total,
                            const std::unordered_set<std::string_view>& unchanged, ProgressReporter& reporter,
                            const std::optional<std::vector<std::string>>& previous_paths,
                            const std::vector<std::optional<Stamp>>& scanned, bool record_current) {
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
  if (auto r = make_exe_executable(folder, manifest); !r) return r;

  // Nothing rebuilt, nothing left the manifest, and the record already holds this manifest and
  // these very stamps: writing it again would give the same bytes, so it stays as it is.
  if (record_current && !rebuilt_any) {
    remove_chunk_store(folder);
    reporter.report_progress("done", total, total, true);
    return {};
  }

  if (previous_paths && !previous_paths->empty()) {
    std::unordered_set<std::string_view> keep;
    keep.reserve(manifest.files.size());
    for (const FileEntry& f : manifest.files) keep.insert(f.path);
    for (const std::string& path : *previous_paths) {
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

  remove_chunk_store(folder);

  reporter.report_progress("done", total, total, true);
  return {};
}

// The apply step once "apply" is announced and the rebuild runs.
base::Result<void> finish(const platform::GameFolder& folder, const Manifest& manifest, Rebuild& rebuild,
                          ScanResult& scan) {
  auto pending = rebuild.wait();
  if (!pending) return base::fail(std::move(pending.error()));
  const Manifest& h = scan.recorded_header;
  const bool record_current = scan.recorded_files_current && h.format == manifest.format &&
                              h.version == manifest.version && h.built == manifest.built &&
                              h.exe == manifest.exe;
  return complete(folder, manifest, *pending, !rebuild.empty(), rebuild.total(), scan.unchanged,
                  scan.reporter, scan.previous_paths, scan.stamps, record_current);
}

}  // namespace

base::Error in_use_error(const fs::path& path, base::Error system_error) {
  return base::Error("in-use: " + path.string() + ": " + system_error.text());
}

base::Result<void> apply_install(const platform::GameFolder& folder, const Manifest& manifest,
                                 Rebuild& rebuild, ScanResult& scan) {
  // Memory is the only thing here that throws; it ends the step as an error.
  return base::without_throws([&] {
    rebuild.announce(scan.reporter);
    return finish(folder, manifest, rebuild, scan);
  });
}

base::Result<void> apply_install(const platform::GameFolder& folder, const Manifest& manifest,
                                 ScanResult scan, const std::atomic<bool>& cancel) {
  // Memory and threads are the only things here that throw; they end the step as errors.
  return base::without_throws([&] {
    if (!scan.previous_paths) scan.previous_paths = leaving_paths(folder, manifest.files);
    Rebuild rebuild(folder, manifest, scan.sources, scan.unchanged, cancel, &*scan.previous_paths);
    // Announced before the first chunk, so that every chunk is reported as it is written.
    rebuild.announce(scan.reporter);
    rebuild.start();
    return finish(folder, manifest, rebuild, scan);
  });
}

}  // namespace engine
