/*
 * Builds a game's status from the installed state, read through the game folder, and from the feed
 * manifest fetched over HTTP, then renders it as JSON through a row table. A folder or state that
 * does not open leaves the installed fields empty; a feed failure returns early with only the
 * error and the installed fields set.
 */
#include "engine/status.h"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/json_rows.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "platform/game_folder.h"

namespace engine {

namespace {

// The row order here is the key order of the JSON text.
constexpr json::Row<GameStatus> kGameStatusRows[] = {
    json::row<&GameStatus::dir>("dir"),           json::row<&GameStatus::installed>("installed"),
    json::row<&GameStatus::remote>("remote"),     json::row<&GameStatus::remoteBuilt>("remoteBuilt"),
    json::row<&GameStatus::download>("download"), json::row<&GameStatus::disk>("disk"),
    json::row<&GameStatus::playable>("playable"), json::row<&GameStatus::error>("error"),
};

// Reached as the play command reaches it: beneath the folder, a link or a path through one counting
// as no file, so the status never calls playable what play would not start.
bool is_playable(const platform::GameFolder& folder, const Manifest& installed) {
  const std::optional<InstalledExe> exe = open_installed_exe(folder, installed);
  // A folder at the exe's path is found, but cannot be started.
  return exe && exe->status.kind != platform::FileKind::Folder;
}

}  // namespace

GameStatus compute_game_status(const std::filesystem::path& dir, const std::string& feed_url,
                               const net::HttpClient& client, std::string_view public_key_text) {
  GameStatus status;
  status.dir = base::lossy_utf8(dir.native());

  std::optional<Installed> installed;
  if (auto folder = platform::GameFolder::open(dir)) {
    installed = read_installed(*folder);
    if (installed) {
      status.installed = installed->manifest.version;
      status.playable = is_playable(*folder, installed->manifest);
    }
  }

  const base::Result<Manifest> remote = fetch_manifest(client, feed_url, public_key_text);
  if (!remote) {
    // A 404 anywhere in the error chain reads as the feed not publishing this game; any other
    // failure gives the chain's text.
    status.error =
        remote.error().find_http_status() == 404 ? std::string("not-published") : remote.error().text();
    return status;
  }

  // Each chunk hash counts once toward the download: one the installed manifest holds costs
  // nothing, and one repeated across feed files counts at its first use. Example: hashes A, B, A
  // with A installed give only B's packed bytes.
  std::unordered_set<Hash> have;
  if (installed)
    for (const FileEntry& f : installed->manifest.files)
      for (const Chunk& c : f.chunks) have.insert(c.hash);
  std::unordered_set<Hash> counted;
  for (const FileEntry& f : remote->files) {
    for (const Chunk& c : f.chunks)
      if (!have.contains(c.hash) && counted.insert(c.hash).second)
        status.download = base::add_saturating(status.download, c.packed);
    // The disk figure sums every file's full size, even where files share chunks.
    status.disk = base::add_saturating(status.disk, f.size);
  }
  status.remote = remote->version;
  status.remoteBuilt = remote->built;
  return status;
}

std::string game_status_text(const GameStatus& s) {
  return json::record_json<GameStatus>(s, kGameStatusRows);
}

std::string game_status_json(const std::filesystem::path& dir, const std::string& feed_url,
                             const net::HttpClient& client, std::string_view public_key_text) {
  return game_status_text(compute_game_status(dir, feed_url, client, public_key_text));
}

}  // namespace engine
