#pragma once
// The commands `self_update_check` and `self_update_install`: what the launcher hands the
// self-update service and what it does with each result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app.h"
#include "core/dispatcher.h"
#include "core/selfupdate/selfupdate.h"
#include "core/state.h"

namespace core {

// Where the self-update looks and what it trusts. The commands take it as a value so a test can
// point them at its own servers and key.
struct SelfUpdateSources {
  std::string site_origin;    // "https://host", no trailing "/"
  std::string mirror_origin;  // likewise
  UpdaterConfig updater;
};

// The build's values: SITE_ORIGIN, MIRROR_ORIGIN, UPDATER_PUBKEY and APP_VERSION.
SelfUpdateSources default_selfupdate_sources();

struct DownloadProgress {
  std::uint64_t got = 0;
  std::optional<std::uint64_t> size;
};

// Sends {"got":N,"size":M|null} on the channel. Callers ignore the result: a page that has gone
// away never stops a download.
base::Result<void> send_download_progress(const Channel& channel, const DownloadProgress& progress);

// The release-feed URLs for a region: mirror then site for exactly "msk", the site alone otherwise.
std::vector<std::string> release_feed_endpoints(std::string_view region, const SelfUpdateSources& sources);

// The installer URLs to try, in order: for exactly "msk" and a URL that continues the site origin
// with "/", the same URL on the mirror origin first; the release's own URL always last.
std::vector<std::string> installer_urls(const std::string& url, std::string_view region,
                                        const SelfUpdateSources& sources);

// Task bodies (any worker thread). `region` is the settings' region, read by the caller.
Answer self_update_check(Pending& pending, std::string_view region, const SelfUpdateSources& sources);
// Tries each installer URL once; on a successful start the process ends inside. Writes one
// standard-error line per failed URL. At most one install runs at a time; a second one waits.
Answer self_update_install(Pending& pending, const Channel& progress, std::string_view region,
                           const SelfUpdateSources& sources);

// Registers both commands as tasks, with the build's sources and the region of load_settings().
void register_selfupdate_commands(Dispatcher& d);

}  // namespace core
