#pragma once
// Game content for the scan and apply tests: files cut with the engine's own chunker into a
// manifest, trees on disk, the chunk store and "installed.json", and a reporter that records.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/background_removal.h"
#include "engine/blake3_hex.h"
#include "engine/chunker.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/manifest_path.h"
#include "engine/progress.h"
#include "platform/game_folder.h"
#include "tests/support/random_bytes.h"
#include "tests/support/test_support.h"

namespace content_fixture {

namespace fs = std::filesystem;

inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incompressible bytes, different for every seed; random data cuts into pieces of 1 to 16 MiB.
inline std::string random_bytes(std::size_t n, std::uint64_t seed) {
  return testing_support::pseudo_random_bytes(n, seed * 0x9e3779b97f4a7c15 + 1);
}

struct Content {
  std::string path;
  std::string bytes;
};

inline engine::FileEntry entry_for(const std::string& path, const std::string& bytes) {
  engine::FileEntry f;
  f.path = path;
  f.size = bytes.size();
  f.hash = engine::blake3_hex(bytes_of(bytes));
  for (const engine::PieceRange& r : engine::cut_buffer(bytes_of(bytes), engine::CHUNK_PARAMS)) {
    const std::string piece = bytes.substr(r.offset, r.length);
    f.chunks.push_back(engine::Chunk{engine::blake3_hex(bytes_of(piece)), r.length, r.length / 2});
  }
  return f;
}

inline engine::Manifest manifest_of(const std::vector<Content>& files, std::string version = "1.0",
                                    std::string exe = "game.bin") {
  engine::Manifest m;
  m.format = 1;
  m.version = std::move(version);
  m.built = "2026-12-01";
  m.exe = std::move(exe);
  for (const Content& c : files) m.files.push_back(entry_for(c.path, c.bytes));
  return m;
}

// The game folder at `dir` as a job opens it (created when missing).
inline platform::GameFolder game_folder(const fs::path& dir) {
  auto f = platform::GameFolder::create(dir);
  if (!f) throw std::runtime_error(f.error().text());
  return std::move(*f);
}

inline void write_tree(const fs::path& dir, const std::vector<Content>& files) {
  for (const Content& c : files)
    testing_support::write_file(engine::join_manifest_path(dir, c.path), c.bytes);
}

// The state a completed install of `m` leaves: "installed.json" with the stamps the files have now.
inline void record_installed(const fs::path& dir, const engine::Manifest& m) {
  fs::create_directories(engine::chunk_store_dir(dir));
  auto r = engine::write_installed(dir, engine::installed_from(dir, m));
  if (!r) throw std::runtime_error(r.error().text());
}

// Every chunk of `c` into the chunk store, as the download leaves them.
inline void store_chunks(const fs::path& dir, const Content& c) {
  const engine::FileEntry f = entry_for(c.path, c.bytes);
  std::uint64_t at = 0;
  for (const engine::Chunk& ch : f.chunks) {
    testing_support::write_file(engine::chunk_store_dir(dir) / ch.hash.text(), c.bytes.substr(at, ch.size));
    at += ch.size;
  }
}

// Sets a file's last-write time, keeping everything else.
inline void set_mtime(const fs::path& p, struct timespec when) {
  struct timespec times[2] = {{0, UTIME_OMIT}, when};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("utimensat " + p.string());
}

inline struct timespec mtime_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("stat " + p.string());
  return st.st_mtim;
}

// The job's leftover part files (".qxpart") below `dir`, relative and sorted. What a job moved out
// of the way is deleted in the background beneath the state folder: the listing waits for that, or
// it would walk folders that are going while it reads them.
inline std::vector<std::string> part_files(const fs::path& dir) {
  engine::wait_for_background_removals();
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.path().extension() == ".qxpart") out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Replaces a file's bytes with others of the same length and gives it back its last-write time, so
// that its stamp still matches: only reading the file could tell the difference.
inline void swap_content_keep_stamp(const fs::path& p, const std::string& same_length) {
  const struct timespec was = mtime_of(p);
  testing_support::write_file(p, same_length);
  set_mtime(p, was);
}

// A reporter that records every emitted report, on a clock that moves 200 ms at every reading so
// that no report is throttled. `on_report` runs inside the callback (to cancel at a chosen point).
struct Recorder {
  struct Seen {
    std::string phase;
    std::uint64_t done, total;
  };
  std::shared_ptr<std::vector<Seen>> seen = std::make_shared<std::vector<Seen>>();
  std::shared_ptr<std::function<void(const Seen&)>> on_report =
      std::make_shared<std::function<void(const Seen&)>>();

  engine::ProgressReporter reporter() const {
    auto clock = std::make_shared<std::chrono::steady_clock::time_point>();
    return engine::ProgressReporter(
        std::make_shared<const engine::ProgressCallback>(
            [seen = seen, hook = on_report](std::string_view phase, std::uint64_t done, std::uint64_t total,
                                            std::uint64_t) {
              seen->push_back(Seen{std::string(phase), done, total});
              if (*hook) (*hook)(seen->back());
            }),
        [clock] { return *clock += std::chrono::milliseconds(200); });
  }
  std::vector<Seen> of(const std::string& phase) const {
    std::vector<Seen> out;
    for (const Seen& s : *seen)
      if (s.phase == phase) out.push_back(s);
    return out;
  }
};

}  // namespace content_fixture
