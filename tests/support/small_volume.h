#pragma once
// A small real file system for the tests about space, made for one test and removed after it: a
// tmpfs, or ext4 on a loop-mounted image, which counts blocks, folders and free space as a player's
// disk does. Mounting needs root: CI runs as root, and there a volume that cannot be made fails the
// test; elsewhere `small_volume_unavailable` tells the test to skip, with a message that says why.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace testing_support {

enum class VolumeKind { Tmpfs, Ext4 };
std::string to_string(VolumeKind kind);

// Why no small volume can be made here (not root), or nothing when one can.
std::optional<std::string> small_volume_unavailable();

class SmallVolume {
 public:
  // Mounts a fresh file system of `bytes` (4 KiB blocks, nothing reserved for root) in a temporary
  // folder. Throws with the mount's or mkfs's own message when that fails.
  SmallVolume(VolumeKind kind, std::uint64_t bytes);
  ~SmallVolume();
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  const fs::path& path() const { return mount_; }
  VolumeKind kind() const { return kind_; }
  // Bytes available to the user now, once what was written and deleted has settled (the file
  // system is synced first, so that ext4 has counted every freed block).
  std::uint64_t available() const;
  std::uint64_t block() const;
  // Takes room with filler files (beside everything else, at the volume's top) until exactly
  // `bytes` are available. Throws when it cannot.
  void leave_available(std::uint64_t bytes);
  // Gives the fillers' room back.
  void remove_fillers();

 private:
  TempDir tmp_;
  VolumeKind kind_;
  fs::path mount_;
  fs::path image_;
  bool mounted_ = false;
  std::vector<fs::path> fillers_;
};

}  // namespace testing_support
