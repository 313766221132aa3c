#pragma once
// The installed state of an install folder: the state folder ".tarvessin" with "installed.json"
// (the last completely installed manifest and a size-and-time stamp per file) and the chunk store.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "base/json.h"
#include "engine/manifest.h"
#include "platform/file_status.h"
#include "platform/game_folder.h"

namespace engine {

__extension__ typedef unsigned __int128 Nanoseconds128;

// What an installed file looked like when the install ended. Equal stamps let an update trust a
// file without hashing it, so the writer and the scan must both take stamps through `stamp_of`.
struct Stamp {
  std::uint64_t size = 0;
  Nanoseconds128 modified = 0;  // last write, nanoseconds since 1970-01-01 00:00:00 UTC
  bool operator==(const Stamp&) const = default;
};

struct Installed {
  Manifest manifest;
  std::unordered_map<std::string, Stamp> stamps;  // manifest path (exact text) -> stamp
};

// The same inside a game folder, as paths below it.
inline constexpr std::string_view STATE_DIR = ".tarvessin";
inline constexpr std::string_view CHUNK_STORE = ".tarvessin/chunks";
inline constexpr std::string_view INSTALLED_JSON = ".tarvessin/installed.json";
inline constexpr std::string_view INSTALLED_JSON_TMP = ".tarvessin/installed.json.tmp";

// D/.tarvessin, D/.tarvessin/chunks, D/.tarvessin/installed.json. Nothing is created.
std::filesystem::path state_dir(const std::filesystem::path& dir);
std::filesystem::path chunk_store_dir(const std::filesystem::path& dir);
std::filesystem::path installed_json_path(const std::filesystem::path& dir);

// The stamp of a path (links followed), or nothing when its metadata cannot be read or its last
// write lies before 1970.
std::optional<Stamp> stamp_of(const char* path);
inline std::optional<Stamp> stamp_of(const std::filesystem::path& path) {
  return stamp_of(path.c_str());
}
// The same for a manifest path of a game folder, where no link is followed: a link, or a path
// through one, has no stamp.
std::optional<Stamp> stamp_at(const platform::GameFolder& folder, std::string_view manifest_path);
std::optional<Stamp> stamp_at(platform::GameFolder::StatusReader& reader, std::string_view manifest_path);

// The executable that `installed` names, opened beneath `folder` as the name it is (O_PATH, see
// `GameFolder::open_path`) with its metadata: nothing when its path fails the path rule, is not
// there, or is a link or goes through one. The status judges the game by it, and the play command
// starts this very descriptor, so nothing is looked up by name again in between.
struct InstalledExe {
  platform::Fd fd;
  platform::FileStatus status;
};
std::optional<InstalledExe> open_installed_exe(const platform::GameFolder& folder, const Manifest& installed);

// The fields of `Installed` in "installed.json", in order.
inline constexpr std::string_view INSTALLED_FIELDS[] = {"manifest", "stamps"};

// The reading of one `Stamp`, for the readers of "installed.json".
class StampSink final : public json::RecordSink<Stamp> {
 public:
  StampSink();

 private:
  json::Sink* field(std::size_t i, Stamp& s) override;
  json::ScalarSink<std::uint64_t> size_{json::read_u64};
  json::ScalarSink<Nanoseconds128> modified_{json::read_u128};
};

// Reads "installed.json" of `folder` into the sink that `sink` gives for the file's length (called
// once, before reading): the plain text in pieces, any other text whole through the strict reader
// (over the same sink, from the start). False when the file is missing, not a regular file,
// cannot be read, or does not read by the sink's rules.
bool read_installed_into(const platform::GameFolder& folder,
                         const std::function<json::Sink&(std::size_t text_size)>& sink);

// The installed state of D, or nothing when "installed.json" is missing, unreadable or broken in
// any way. Never fails, never reports. None of the manifest checks is applied again. Safe beside a
// running job: the file only ever changes by one replacing rename.
std::optional<Installed> read_installed(const platform::GameFolder& folder);
std::optional<Installed> read_installed(const std::filesystem::path& dir);
// The reading rules alone, on the file's bytes.
std::optional<Installed> parse_installed(std::string_view bytes);

using Stamps = std::unordered_map<std::string, Stamp>;

// The record the apply step writes: a copy of `manifest`, with a stamp for every file of it that
// has one now (taken by `stamp_of` of its joined path).
Installed installed_from(const platform::GameFolder& folder, const Manifest& manifest);
Installed installed_from(const std::filesystem::path& dir, const Manifest& manifest);
// The compact text of "installed.json": no white space, keys in field order, stamps by path.
std::string installed_json_text(const Installed& installed);
std::string installed_json_text(const Manifest& manifest, const Stamps& stamps);
// Writes "installed.json" whole through "installed.json.tmp" and one replacing rename, so a reader
// (or a crash) never sees a partial state; neither name is followed if it is a link. The state
// folder must exist. Errors are OS errors.
base::Result<void> write_installed(const platform::GameFolder& folder, const Manifest& manifest,
                                   const Stamps& stamps);
base::Result<void> write_installed(const std::filesystem::path& dir, const Installed& installed);

}  // namespace engine
