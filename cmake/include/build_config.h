#pragma once
// Values fixed when the launcher is built (CMake cache variables). They are defined in a generated
// source file of their own, so a test program can link another set (test origins and keys made at
// configure time) against the same compiled core.
namespace build_config {
extern const char* const SITE_ORIGIN;
extern const char* const MIRROR_ORIGIN;
extern const char* const ORVALDE_SITE_ORIGIN;
extern const char* const ORVALDE_MIRROR_ORIGIN;
extern const char* const TEST_SERVER_ORIGIN;
extern const char* const MANIFEST_PUBLIC_KEY;
extern const char* const UPDATER_PUBKEY;
extern const char* const APP_VERSION;
}  // namespace build_config
