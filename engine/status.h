#pragma once
// The status of one game for the page's main screen: installed and published versions, the rough
// download and the disk size of the published build, whether it can be started, and why the feed
// could not be read. Only reads: no file is written, no job flag touched, no lock taken, so it may
// run beside a job. Blocking (two HTTPS requests): run it on a task's thread.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace engine {

struct GameStatus {
  std::string dir;                         // the install folder, invalid UTF-8 shown as U+FFFD
  std::optional<std::string> installed;    // installed manifest's version
  std::optional<std::string> remote;       // feed manifest's version
  std::optional<std::string> remoteBuilt;  // feed manifest's built label
  std::uint64_t download = 0;        // packed bytes of the distinct feed chunks the installed manifest lacks
  std::uint64_t disk = 0;            // sum of the feed manifest's file sizes
  bool playable = false;             // installed exe exists beneath the folder, neither a folder nor a link
  std::optional<std::string> error;  // null, "not-published" (a 404), or the joined error chain
};

// Reads the installed state of `dir` and the feed at `feed_url` (verified with `public_key_text`)
// through `client`. Feed failures land in `error`; this never fails. Sums saturate at 2^64 - 1.
GameStatus compute_game_status(const std::filesystem::path& dir, const std::string& feed_url,
                               const net::HttpClient& client, std::string_view public_key_text);

// The compact JSON object, keys in the order dir, installed, remote, remoteBuilt, download, disk,
// playable, error.
std::string game_status_text(const GameStatus& status);

// The answer of the `game_status` command once the catalog row, the settings' region, the install
// folder and the feed URL are settled: compute_game_status, as JSON text.
std::string game_status_json(const std::filesystem::path& dir, const std::string& feed_url,
                             const net::HttpClient& client, std::string_view public_key_text);

}  // namespace engine
