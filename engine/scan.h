#pragma once
// The scan of an install folder: where on this machine each chunk of the new manifest already lies,
// and which files already hold their new content. Writes nothing and changes nothing on disk.
//
// Runs on the pool for blocking work; one call per job. Besides the calling thread it uses up to
// three threads of its own that read the new files' metadata while "installed.json" is read, ended
// before the trust pass, and while it hashes one that reads and a pool of two to seven that cut and
// hash (by the cores and the bytes to read), started at the first file it has to read and ended
// before it returns.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/progress.h"
#include "platform/game_folder.h"

namespace engine {

// One place where a chunk's bytes lie. No length: the manifest's `Chunk` gives it at the time of
// use, and the apply step checks the bytes against the chunk's hash before it uses them.
// The path is kept as its text: an update records one source per chunk of the game, and a
// `std::filesystem::path` holds each of its components besides.
struct ChunkSource {
  enum class Kind { Stored, InFile };
  Kind kind = Kind::Stored;
  std::string path;          // a chunk-store file, or a file of the install folder
  std::uint64_t offset = 0;  // InFile: where the chunk begins in `path`

  static ChunkSource stored(std::string p) { return {Kind::Stored, std::move(p), 0}; }
  static ChunkSource in_file(std::string p, std::uint64_t at) { return {Kind::InFile, std::move(p), at}; }
  bool operator==(const ChunkSource&) const = default;
};

// Chunk hash -> the first source found for it. The sources that trusted files give may wait to be
// recorded until the map is first asked anything: an update that changes nothing never asks, and so
// never spends a map entry on each chunk of the game. What the map answers is the same either way.
//
// Not for several threads at once while anything waits, even through `const`: the first question
// records it. The scan records everything before it returns, except when every file is unchanged.
class ChunkSources {
 public:
  using Map = std::unordered_map<Hash, ChunkSource>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;

  ChunkSources() = default;
  ChunkSources(const ChunkSources& other) : map_((other.settle(), other.map_)), dir_(other.dir_) {}
  ChunkSources(ChunkSources&&) noexcept = default;
  ChunkSources& operator=(const ChunkSources& other) {
    if (this != &other) *this = ChunkSources(other);
    return *this;
  }
  ChunkSources& operator=(ChunkSources&&) noexcept = default;

  // The chunks of a trusted file (`entry`'s, at its path in the folder set by `set_dir`) at their
  // running offsets, each under its hash unless the hash already has a source. `entry` must stay as
  // it is until the map is first asked; `keep` holds what it lies in, when the map must keep that.
  void add_trusted(const FileEntry& entry) { pending_.push_back(&entry); }
  void reserve_trusted(std::size_t files) { pending_.reserve(files); }
  // Records what waits now; from then on the map may be read from several threads at once.
  void settle() const;
  void set_dir(std::string dir_text) { dir_ = std::move(dir_text); }
  void keep(std::shared_ptr<const void> owner) { keep_.push_back(std::move(owner)); }

  iterator find(const Hash& h) { return (settle(), map_.find(h)); }
  const_iterator find(const Hash& h) const { return (settle(), map_.find(h)); }
  iterator begin() { return (settle(), map_.begin()); }
  const_iterator begin() const { return (settle(), map_.begin()); }
  iterator end() { return map_.end(); }
  const_iterator end() const { return map_.end(); }
  bool contains(const Hash& h) const { return (settle(), map_.contains(h)); }
  ChunkSource& at(const Hash& h) { return (settle(), map_.at(h)); }
  const ChunkSource& at(const Hash& h) const { return (settle(), map_.at(h)); }
  std::size_t size() const { return (settle(), map_.size()); }
  bool empty() const { return (settle(), map_.empty()); }
  void reserve(std::size_t n) { map_.reserve(n); }
  std::size_t erase(const Hash& h) { return (settle(), map_.erase(h)); }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    settle();
    return map_.emplace(std::forward<Args>(args)...);
  }
  template <class K, class... Args>
  std::pair<iterator, bool> try_emplace(K&& key, Args&&... args) {
    settle();
    return map_.try_emplace(std::forward<K>(key), std::forward<Args>(args)...);
  }

 private:
  mutable Map map_;
  mutable std::vector<const FileEntry*> pending_;
  std::string dir_;
  std::vector<std::shared_ptr<const void>> keep_;  // what `pending_` points into
};

struct ScanResult {
  ChunkSources sources;
  // Manifest paths whose file already has the new hash, as views of the new manifest's paths: the
  // manifest handed to the scan must outlive the result.
  std::unordered_set<std::string_view> unchanged;
  ProgressReporter reporter;  // handed back with its throttle state
  // The file paths of the previous "installed.json" that the new manifest lacks and that stay
  // inside the folder (none when there was no previous state), so that the apply step deletes the
  // files that left the manifest without reading the file again, and no part file takes one of
  // their names before. A repair trusts nothing the file records, but reads these from it all the
  // same: its new manifest may be a later version than the installed one. Nothing in a result made
  // by other means than the scan.
  std::optional<std::vector<std::string>> previous_paths;
  // The stamp of each unchanged file as the scan found it, by its place in the new manifest, so
  // that the apply step, which records them, need not ask again. A file changed after that reads as
  // changed to the next job. Empty, or one per file of the manifest.
  std::vector<std::optional<Stamp>> stamps;
  // Update mode: "installed.json" already records what the apply step would write, except perhaps
  // the manifest's own fields below: its file list equals the new one entry for entry, every file
  // was trusted by its unchanged stamp, and it holds a stamp for each of them and no other.
  bool recorded_files_current = false;
  // The recorded manifest's own fields (its files left empty), beside `recorded_files_current`.
  Manifest recorded_header;
};

// The file paths of the installed version that `files` lack and that stay inside the folder, as
// "installed.json" of `folder` lists them; none when it does not read.
std::vector<std::string> leaving_paths(const platform::GameFolder& folder,
                                       const std::vector<FileEntry>& files);

// The scan of `dir` for the new manifest's `files`. In update mode (`repair` false) a file whose
// stamp matches "installed.json" is trusted and never opened; a repair reads every file that exists.
// Sources are recorded first from the chunk store, then from trusted files, then from hashed files;
// the first source of a hash stays. `cancel` is read after each hashed piece and after the last file.
//
// Errors: a file that cannot be opened gives the system error alone; a failed read gives
// "ввод-вывод: <error>" caused by the error; a cancel noticed after a piece gives
// "ввод-вывод: cancelled" caused by "cancelled", one noticed after the last file plain "cancelled".
// Paths read back from "installed.json" that break the manifest path rule are skipped. Every file
// is reached beneath `folder` without following a link: a link, or a path through one, counts as
// absent, so the apply step puts a real file there.
// In update mode "installed.json" is read against `files` while the helper threads take the new
// files' stamps, so that an entry that has not changed is held once. `files` must outlive the
// result, whose sources and unchanged paths point into it.
base::Result<ScanResult> scan_install_dir(const platform::GameFolder& folder,
                                          const std::vector<FileEntry>& files, bool repair,
                                          const std::atomic<bool>& cancel, ProgressReporter reporter);

}  // namespace engine
