// The build values of the self-update's test driver: the origins and the updater key come from
// the environment, so each test points the real command code at its own servers (on ports picked
// at run time) and its own key. Linked in place of the build's values library; it has to define
// every value that build_config.h declares.
#include <cstdlib>

#include "build_config.h"

namespace {
const char* env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}
}  // namespace

namespace build_config {
const char* const SITE_ORIGIN = env_or("QX_TEST_SITE_ORIGIN", "https://127.0.0.1:1");
const char* const MIRROR_ORIGIN = env_or("QX_TEST_MIRROR_ORIGIN", "https://127.0.0.1:1");
const char* const ORVALDE_SITE_ORIGIN = "https://127.0.0.1:1";
const char* const ORVALDE_MIRROR_ORIGIN = "https://127.0.0.1:1";
const char* const TEST_SERVER_ORIGIN = "https://127.0.0.1:1";
const char* const MANIFEST_PUBLIC_KEY = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const char* const UPDATER_PUBKEY = env_or("QX_TEST_UPDATER_PUBKEY", "");
const char* const APP_VERSION = SELFUPDATE_TEST_APP_VERSION;
}  // namespace build_config
