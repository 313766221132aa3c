#include "engine/status.h"

#include <limits>
#include <string_view>
#include <unordered_set>

#include "base/json.h"
#include "base/saturating.h"
#include "base/utf8.h"
#include "build_config.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "platform/game_folder.h"

namespace engine {

namespace {

// Reached as the play command reaches it: beneath the folder, a link or a path through one counting
// as no file, so the status never calls playable what play would not start.
bool is_playable(const platform::GameFolder& folder, const Manifest& installed) {
  const std::optional<InstalledExe> exe = open_installed_exe(folder, installed);
  return exe && exe->status.kind != platform::FileKind::Folder;
}

}  // namespace

GameStatus compute_game_status(const std::filesystem::path& dir, const std::string& feed_url,
                               const HttpClient& client, std::string_view public_key_text) {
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
    status.error =
        remote.error().find_http_status() == 404 ? std::string("not-published") : remote.error().text();
    return status;
  }

  std::unordered_set<Hash> have;
  if (installed)
    for (const FileEntry& f : installed->manifest.files)
      for (const Chunk& c : f.chunks) have.insert(c.hash);
  std::unordered_set<Hash> counted;
  for (const FileEntry& f : remote->files) {
    for (const Chunk& c : f.chunks)
      if (!have.contains(c.hash) && counted.insert(c.hash).second)
        status.download = base::add_saturating(status.download, c.packed);
    status.disk = base::add_saturating(status.disk, f.size);
  }
  status.remote = remote->version;
  status.remoteBuilt = remote->built;
  return status;
}

GameStatus compute_game_status(const std::filesystem::path& dir, const std::string& feed_url,
                               const HttpClient& client) {
  return compute_game_status(dir, feed_url, client, build_config::MANIFEST_PUBLIC_KEY);
}

std::string game_status_text(const GameStatus& s) {
  json::Writer w;
  w.begin_object();
  w.key("dir").string(s.dir);
  w.key("installed").optional_string(s.installed);
  w.key("remote").optional_string(s.remote);
  w.key("remoteBuilt").optional_string(s.remoteBuilt);
  w.key("download").number(s.download);
  w.key("disk").number(s.disk);
  w.key("playable").boolean(s.playable);
  w.key("error").optional_string(s.error);
  w.end_object();
  return w.take();
}

std::string game_status_json(const std::filesystem::path& dir, const std::string& feed_url,
                             const HttpClient& client) {
  return game_status_text(compute_game_status(dir, feed_url, client));
}

}  // namespace engine
