#pragma once
// The launcher's self-update service: reads the release feed, compares versions, downloads the
// installer of a newer release, verifies its minisign signature and starts it.
//
// Every call blocks on the network; run them on a task thread, never on the main thread. An
// `Updater` is immutable once built and may be shared between threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/selfupdate/minisign.h"
#include "core/selfupdate/semver.h"
#include "core/state.h"
#include "net/http.h"

namespace core {

inline constexpr std::string_view RELEASE_FEED_PATH = "/downloads/launcher/latest.json";
// The feed's "platforms" key for this build.
inline constexpr std::string_view RELEASE_TARGET = "linux-x86_64";

struct UpdaterConfig {
  std::string pubkey;   // standard base64 of the minisign public-key file
  std::string version;  // the running launcher's semantic version
  std::string target = std::string(RELEASE_TARGET);
  // A feed or an installer larger than this fails the attempt; both are far above any real size.
  std::uint64_t max_feed_bytes = 1ull << 20;
  std::uint64_t max_installer_bytes = 1ull << 30;
};

struct Updater {
  UpdaterConfig config;
  minisign::PublicKey key;
  SemVer current;
  std::vector<std::string> endpoints;  // release-feed URLs, asked in this order
  net::HttpClient client;              // our own: no User-Agent, not the shared client
};

// Builds an updater whose client speaks https alone, redirects included. Refuses an endpoint that
// does not parse or whose scheme is not "https", a
// public key that does not read and a running version that is not a semantic version.
base::Result<Updater> build_updater(UpdaterConfig config, std::vector<std::string> endpoints);

// Asks the endpoints in order and takes the first that answers a readable release feed (a failed
// request, a status outside 2xx or a feed that does not read moves on to the next). Gives the
// release when the feed's version ranks strictly above the running one, nullopt when it does not,
// or an error carrying the last endpoint's failure. A newer feed without an entry for our target,
// or with an installer URL that does not parse, is an error.
base::Result<std::optional<Release>> check_for_update(const Updater& updater);

// Called for every received block of the installer: the block's length and the response's
// Content-Length, when it gave one.
using BlockCallback = std::function<void(std::size_t block, std::optional<std::uint64_t> content_length)>;

// Downloads the release's installer with one GET into a fresh private temporary file, verifies it
// against the release's signature and the configured key, makes it executable and starts it
// detached (a session of its own) with the one argument "--passive", then ends the process with
// exit code 0 (standard streams flushed first). Nothing is executed unless the signature holds.
// The installer and every redirect on its way come over https only; an http address is refused
// before any request.
// Returns only with an error: the request, a status outside 2xx ("Download request failed with
// status: N"), the transfer, the size cap, the file, the signature or the start; the temporary file
// is removed then.
base::Result<void> download_and_install(const Updater& updater, const Release& release,
                                        const BlockCallback& on_block);

}  // namespace core
