#pragma once
// The one descriptor type and the file calls that engine/ and core/ make through it. Errors are
// operating-system errors ("{text} (os error {n})"); any thread.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace platform {

// An open descriptor, closed when this goes. Moving hands it on.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset(int fd = -1);
  // Hands the descriptor over; this then holds none.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports what the close says: for a file just written, a late write error.
  base::Result<void> close();

 private:
  int fd_ = -1;
};

// Up to `want` bytes at the current position, or at `at` when given; fewer only at the end of the
// file. Interrupted reads are repeated.
base::Result<std::size_t> read_fully(int fd, std::uint8_t* out, std::size_t want,
                                     std::optional<std::uint64_t> at = std::nullopt);
// The current position of `fd`.
base::Result<std::uint64_t> position_of(int fd);
// One read of up to `room` bytes (0 at the end), repeated only when interrupted.
base::Result<std::size_t> read_some(int fd, void* into, std::size_t room);
// Everything from the current position to the end.
base::Result<std::string> read_rest(int fd);
// All of `bytes`, in calls of at most `call_limit` bytes (0: no limit).
base::Result<void> write_all(int fd, std::span<const std::uint8_t> bytes, std::size_t call_limit = 0);
// Forces the file's bytes (or a folder's entries) to stable storage.
base::Result<void> sync(int fd);
// Forces the file's bytes, and of its metadata what reading them back needs (its size), to stable
// storage.
base::Result<void> sync_data(int fd);
// Starts writing the file's dirty pages in [offset, offset + length) to the disk without waiting
// for them, so that a large file goes to the disk while the rest of it is still being written
// (`length` 0: to the end of the file).
// It promises nothing about when they arrive: only `sync_data` does.
base::Result<void> start_writeback(int fd, std::uint64_t offset, std::uint64_t length);
base::Result<void> set_mode(int fd, unsigned mode);
// Whether none of the file's bytes has a place on the disk yet (every extent waits for its blocks
// to be allocated when it is written back), so that deleting it costs the disk nothing and drops
// its pages unwritten. False when the file system cannot tell, or for an empty file.
bool only_in_memory(int fd);

// What a whole-file writer hands its content to, piece by piece; fails with the write's error.
using PieceWriter = std::function<base::Result<void>(std::string_view)>;
using Producer = std::function<base::Result<void>(const PieceWriter&)>;
// Writes `produce`'s pieces to `fd`, forces them to stable storage and closes it: what every
// whole-file replacement does before its rename, so that after a power cut the renamed file is
// never found empty.
base::Result<void> write_synced(Fd fd, const Producer& produce);

// The file behind `fd` mapped read-only, unmapped when this goes; empty for an empty file.
class ReadOnlyMap {
 public:
  static base::Result<ReadOnlyMap> of(int fd);
  ReadOnlyMap(ReadOnlyMap&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ReadOnlyMap& operator=(ReadOnlyMap&&) = delete;
  ~ReadOnlyMap();
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  ReadOnlyMap(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A fresh folder that only this user may enter (0700), named `prefix` and six random characters,
// in the system's temporary folder.
base::Result<std::filesystem::path> make_private_temp_dir(std::string_view prefix);
// A new file, never one that was there (O_EXCL) and never through a link.
base::Result<Fd> create_new_file(const std::filesystem::path& path, unsigned mode);
// Deletes a name (a link itself, never its target); a folder only when it is empty. Failures are
// the caller's to ignore or report.
base::Result<void> remove_name(const std::filesystem::path& path);
base::Result<void> remove_empty_dir(const std::filesystem::path& path);

}  // namespace platform
