#include "engine/install.h"

#include <optional>

#include "engine/apply.h"
#include "engine/download.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "engine/leftovers.h"
#include "engine/rebuild.h"
#include "engine/scan.h"
#include "engine/space_needed.h"
#include "platform/game_folder.h"

namespace engine {

base::Result<std::string> install_game(const std::string& feed_url, const std::filesystem::path& dir,
                                       bool repair, std::shared_ptr<const ProgressCallback> callback,
                                       std::shared_ptr<const std::atomic<bool>> cancel,
                                       const net::HttpClient& client, std::string_view public_key_text) {
  ProgressReporter reporter(std::move(callback));
  reporter.start_phase("manifest", 0);
  auto manifest = fetch_manifest(client, feed_url, public_key_text);
  if (!manifest) return std::unexpected(manifest.error());
  if (cancel->load()) return base::fail("cancelled");

  // The first thing on disk: a first install creates the install folder here. From now on every
  // step reaches the folder's paths through this one opening of it, never following a link below.
  auto folder = platform::GameFolder::create(dir);
  if (!folder) return std::unexpected(folder.error().wrap(dir.string()));
  if (auto r = folder->make_dirs(STATE_DIR); !r) return std::unexpected(r.error().wrap(dir.string()));
  if (auto r = folder->make_dirs(CHUNK_STORE); !r) return std::unexpected(r.error());
  auto store = folder->folder(CHUNK_STORE);
  if (!store) return std::unexpected(store.error());
  // A job killed before it could end left what only it would have kept; it goes before anything
  // is measured.
  remove_unfinished_job(*folder);

  auto scan = scan_install_dir(*folder, manifest->files, repair, *cancel, std::move(reporter));
  if (!scan) return std::unexpected(scan.error());

  const std::vector<Chunk> list = download_list(*manifest, *scan);
  const std::uint64_t total = download_total(list);
  // The files are built while the chunks download: each file as soon as the chunks it needs are
  // at hand, so that the disk writes of the apply step overlap the transfers. The page still sees
  // the download, then the apply; the rebuild reports nothing before "apply" is announced.
  ChunkArrivals arrivals(list.size());
  Rebuild rebuild(*folder, *manifest, scan->sources, scan->unchanged, *cancel,
                  scan->previous_paths ? &*scan->previous_paths : nullptr);
  rebuild.await(list, arrivals);

  // Before anything is written: the room the job needs at its peak, and a note of what it will
  // make that only its success keeps, so that whatever ends it takes that away again.
  const std::vector<PlannedPart> parts = rebuild.planned_parts();
  const JobNote note = job_note(*folder, parts, *manifest);
  const bool noted = !list.empty() || !parts.empty();
  if (noted) {
    const std::uint64_t note_bytes = job_note_text(note).size();
    if (auto r = check_space(*folder, space_needed(list, parts, note, note_bytes, *manifest)); !r)
      return std::unexpected(r.error());
    if (auto r = write_job_note(*folder, note); !r) return std::unexpected(r.error());
  }
  // From here on a failure takes away what the job made but the chunks it stored.
  auto give_up = [&](base::Error e) -> base::Result<std::string> {
    if (noted) remove_leftovers(*folder, note);
    return std::unexpected(std::move(e));
  };
  rebuild.start();

  std::atomic<std::uint64_t> received{0};
  scan->reporter.start_phase("download", total);
  const ChunkDownload download{.client = client,
                               .feed_url = feed_url,
                               .store = *store,
                               .list = list,
                               .total = total,
                               .received = received,
                               .cancel = *cancel,
                               .reporter = scan->reporter};
  if (auto r = download_chunks(download,
                               [&](std::size_t index, std::string, const platform::FileIdentity& made) {
                                 arrivals.stored(index, made);
                               });
      !r) {
    rebuild.abandon();
    return give_up(r.error());
  }
  scan->reporter.report_progress("download", total, total, true);
  if (cancel->load()) {
    rebuild.abandon();
    return give_up(base::Error("cancelled"));
  }

  std::string version = manifest->version;
  if (auto r = apply_install(*folder, *manifest, rebuild, *scan); !r) return give_up(r.error());
  if (noted) forget_job_note(*folder);
  return version;
}

}  // namespace engine
