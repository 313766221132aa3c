// Kept alone in its file: the self-update's end-to-end test links its own definition in place of
// this one, which works only while nothing else here is needed.
#include "build_config.h"
#include "core/selfupdate_commands.h"

namespace core {

SelfUpdateSources default_selfupdate_sources() {
  return SelfUpdateSources{.site_origin = build_config::SITE_ORIGIN,
                           .mirror_origin = build_config::MIRROR_ORIGIN,
                           .updater = UpdaterConfig{.pubkey = build_config::UPDATER_PUBKEY,
                                                    .version = build_config::APP_VERSION}};
}

}  // namespace core
