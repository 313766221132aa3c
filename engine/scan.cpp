#include "engine/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "engine/blake3_hex.h"
#include "engine/chunker.h"
#include "engine/installed.h"
#include "engine/pipeline.h"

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
void list_chunk_store(const fs::path& store, ChunkSources& sources) {
  DIR* d = ::opendir(store.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (is_hex_name(name))
      sources.try_emplace(std::string(name), ChunkSource::stored(store / std::string(name)));
  }
  ::closedir(d);
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads and cuts files on one thread and hashes each whole file on another, while the calling
// thread hashes the pieces. Two piece slots let the cutter run one piece ahead; the slots, the
// chunker's window and the threads are made once per scan and reused for every file.
class FileHasher {
 public:
  struct Outcome {
    enum class Kind { Done, Stopped, ReadError, Failed } kind = Kind::Done;
    std::string digest;  // Done: the whole file's digest text
    base::Error error;   // ReadError, Failed
  };
  // (offset, length, piece hash) -> whether to go on.
  using OnPiece = std::function<bool(std::uint64_t, std::size_t, const std::string&)>;

  FileHasher() {
    for (std::size_t i = 0; i < SLOTS; ++i) {
      slots_[i] = std::make_unique_for_overwrite<std::uint8_t[]>(CHUNK_PARAMS.max_size);
      free_.push(i);
    }
    cutter_ = std::thread([this] { cut_files(); });
  }
  ~FileHasher() { stop(); }
  FileHasher(const FileHasher&) = delete;
  FileHasher& operator=(const FileHasher&) = delete;

  // Ends the cutter thread; after this the object only waits to be destroyed. The caller must
  // call it before closing a descriptor that the cutter may still be reading.
  void stop() {
    files_.close();
    free_.close();
    full_.close();
    if (cutter_.joinable()) cutter_.join();
  }

  // Cuts and hashes the file open on `fd` from its current position to its end. After an outcome
  // other than Done the hasher is stopped.
  Outcome hash_file(int fd, const OnPiece& on_piece) {
    whole_.reset();
    if (!files_.push(fd)) return cutter_failed();
    for (;;) {
      std::optional<Item> item = full_.pop();
      if (!item) return cutter_failed();
      switch (item->kind) {
        case Item::Kind::Piece: {
          const std::span<const std::uint8_t> bytes(slots_[item->slot].get(), item->length);
          side_.post([&] { whole_.update(bytes); });
          const std::string h = blake3_hex(bytes);
          side_.wait();
          free_.push(item->slot);
          if (!on_piece(item->offset, item->length, h)) return stopped();
          break;
        }
        case Item::Kind::End:
          return Outcome{Outcome::Kind::Done, whole_.finish_hex(), {}};
        case Item::Kind::Error:
          stop();
          return Outcome{Outcome::Kind::ReadError, {}, std::move(item->error)};
      }
    }
  }

 private:
  static constexpr std::size_t SLOTS = 2;

  struct Item {
    enum class Kind { Piece, End, Error } kind = Kind::Piece;
    std::size_t slot = 0;
    std::uint64_t offset = 0;
    std::size_t length = 0;
    base::Error error;
  };

  Outcome cutter_failed() {
    stop();
    return Outcome{Outcome::Kind::Failed, {}, base::os_error(ENOMEM)};
  }

  Outcome stopped() {
    stop();
    return Outcome{Outcome::Kind::Stopped, {}, {}};
  }

  // Memory is the one thing that can fail here without an error value; the cutter then closes the
  // queues, which the consumer takes as that failure.
  void cut_files() {
    try {
      cut_all();
    } catch (...) {
      files_.close();
      free_.close();
      full_.close();
    }
  }

  void cut_all() {
    while (std::optional<int> fd = files_.pop()) {
      chunker_.start(*fd);
      for (;;) {
        auto piece = chunker_.next();
        if (!piece) {
          if (!full_.push(Item{Item::Kind::Error, 0, 0, 0, std::move(piece.error())})) return;
          break;
        }
        if (!*piece) {
          if (!full_.push(Item{Item::Kind::End, 0, 0, 0, {}})) return;
          break;
        }
        std::optional<std::size_t> slot = free_.pop();
        if (!slot) return;
        const Piece& p = **piece;
        std::memcpy(slots_[*slot].get(), p.bytes.data(), p.bytes.size());
        if (!full_.push(Item{Item::Kind::Piece, *slot, p.offset, p.bytes.size(), {}})) return;
      }
    }
  }

  Chunker chunker_{CHUNK_PARAMS};
  std::unique_ptr<std::uint8_t[]> slots_[SLOTS];
  Blake3Hasher whole_;  // touched by the side worker only between post and wait
  BoundedQueue<int> files_{1};
  BoundedQueue<std::size_t> free_{SLOTS};
  BoundedQueue<Item> full_{SLOTS + 1};  // every slot's piece and the file's end
  SideWorker side_;
  std::thread cutter_;
};

struct Queued {
  const std::string* path;
  fs::path file;
  std::uint64_t size;
};

base::Error cancelled_in_io() {
  return ManifestError::io(base::Error("cancelled")).to_error();
}

base::Result<ScanResult> scan(const fs::path& dir, const std::vector<FileEntry>& files, bool repair,
                              const std::atomic<bool>& cancel, ProgressReporter& reporter,
                              ChunkSources& sources, std::unordered_set<std::string>& unchanged) {
  const std::optional<Installed> previous = repair ? std::nullopt : read_installed(dir);

  std::unordered_map<std::string_view, const FileEntry*> new_index;
  for (const FileEntry& f : files) new_index.insert_or_assign(f.path, &f);

  list_chunk_store(chunk_store_dir(dir), sources);

  std::unordered_map<std::string_view, const FileEntry*> previous_index;
  std::vector<const std::string*> paths;
  for (const FileEntry& f : files) paths.push_back(&f.path);
  if (previous) {
    for (const FileEntry& f : previous->manifest.files) {
      // "installed.json" is on disk where anything may have changed it; only paths that stay
      // inside the folder are ever opened.
      if (!is_safe_manifest_path(f.path)) continue;
      previous_index.try_emplace(f.path, &f);  // the first entry of a path is the one that counts
      paths.push_back(&f.path);
    }
  }
  std::sort(paths.begin(), paths.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  paths.erase(std::unique(paths.begin(), paths.end(), [](auto* a, auto* b) { return *a == *b; }),
              paths.end());

  std::vector<Queued> queue;
  std::uint64_t total = 0;
  for (const std::string* p : paths) {
    fs::path file = join_manifest_path(dir, *p);
    const std::optional<Stamp> now = stamp_of(file);
    if (!now) continue;  // missing, unreadable metadata, or written before 1970: counts as absent
    const FileEntry* before = nullptr;
    if (previous) {
      const auto entry = previous_index.find(*p);
      const auto stamp = previous->stamps.find(*p);
      if (entry != previous_index.end() && stamp != previous->stamps.end() && stamp->second == *now)
        before = entry->second;
    }
    if (before != nullptr) {
      std::uint64_t at = 0;
      for (const Chunk& c : before->chunks) {
        sources.try_emplace(c.hash, ChunkSource::in_file(file, at));
        at += c.size;
      }
      const auto fresh = new_index.find(*p);
      if (fresh != new_index.end() && fresh->second->hash == before->hash) unchanged.insert(*p);
      continue;
    }
    total = add_saturating(total, now->size);
    queue.push_back(Queued{p, std::move(file), now->size});
  }

  reporter.start_phase("scan", total);

  std::unique_ptr<FileHasher> hasher;
  std::uint64_t done = 0;
  for (const Queued& q : queue) {
    // O_NONBLOCK changes nothing for a regular file; a FIFO in a file's place then reads as empty
    // instead of blocking the job where no cancel can reach it.
    const int raw = ::open(q.file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return base::fail(base::last_os_error());
    Fd fd(raw);
    // Opening a folder for reading succeeds here, unlike on other systems; refuse it as the open
    // itself so that a folder in a file's place fails the same way everywhere.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return base::fail(base::last_os_error());
    if (S_ISDIR(st.st_mode)) return base::fail(base::os_error(EISDIR));

    if (!hasher) hasher = std::make_unique<FileHasher>();
    bool was_cancelled = false;
    const FileHasher::Outcome outcome =
        hasher->hash_file(fd.get(), [&](std::uint64_t offset, std::size_t length, const std::string& h) {
          if (cancel.load()) {
            was_cancelled = true;
            return false;
          }
          sources.try_emplace(h, ChunkSource::in_file(q.file, offset));
          done = add_saturating(done, length);
          reporter.report_progress("scan", done, total, false);
          return true;
        });
    switch (outcome.kind) {
      case FileHasher::Outcome::Kind::Stopped:
        if (was_cancelled) return base::fail(cancelled_in_io());
        return base::fail(base::os_error(ECANCELED));  // not reached: only the callback stops
      case FileHasher::Outcome::Kind::ReadError:
        return base::fail(ManifestError::io(outcome.error).to_error());
      case FileHasher::Outcome::Kind::Failed:
        return base::fail(outcome.error);
      case FileHasher::Outcome::Kind::Done: {
        const auto fresh = new_index.find(*q.path);
        if (fresh != new_index.end() && fresh->second->hash == outcome.digest) unchanged.insert(*q.path);
        break;
      }
    }
  }
  hasher.reset();

  if (cancel.load()) return base::fail("cancelled");
  return ScanResult{std::move(sources), std::move(unchanged), std::move(reporter)};
}

}  // namespace

base::Result<ScanResult> scan_install_dir(const fs::path& dir, const std::vector<FileEntry>& files,
                                          bool repair, const std::atomic<bool>& cancel,
                                          ProgressReporter reporter) {
  ChunkSources sources;
  std::unordered_set<std::string> unchanged;
  // Memory and threads are the only things here that throw; they end the scan as errors.
  try {
    return scan(dir, files, repair, cancel, reporter, sources, unchanged);
  } catch (const std::bad_alloc&) {
    return base::fail(base::os_error(ENOMEM));
  } catch (const std::system_error& e) {
    return base::fail(base::os_error(e.code().value()));
  }
}

}  // namespace engine
