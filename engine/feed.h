#pragma once
// Reading a game's download feed: F + "manifest.json", F + "manifest.json.sig" and the chunk
// objects F + "chunks/<P>/<hash>.zst", where F is the feed URL (always ending in "/").
// Blocking calls: run them on a task's thread, never on the main thread.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/manifest.h"
#include "net/http.h"

namespace engine {

// Caps far above any real manifest or signature, so a hostile or broken feed cannot make us hold
// an unbounded body in memory.
inline constexpr std::uint64_t MANIFEST_BODY_CAP = 64ull << 20;
inline constexpr std::uint64_t SIGNATURE_BODY_CAP = 64ull << 10;

// One GET with the whole body in memory. Errors: a failed send (connection, TLS, time-out,
// redirect, a URL that does not parse) is `url` exactly as passed, caused by the client's error;
// a status from 400 to 599 is the client's status error alone (Error::http_status set); a failed
// body read, or a body longer than `cap`, is the client's "error decoding response body" alone.
base::Result<std::vector<std::uint8_t>> http_get_bytes(const net::HttpClient& client, const std::string& url,
                                                       std::uint64_t cap = MANIFEST_BODY_CAP);

// Fetches the manifest, then (only once it arrived whole) its signature, and verifies both with
// `public_key_text`. Either request's error is returned unchanged; a ManifestError becomes its
// error chain. No retry, no cache.
base::Result<Manifest> fetch_manifest(const net::HttpClient& client, const std::string& feed_url,
                                      std::string_view public_key_text);

// "chunks/<P>/<hash>.zst": P is the hash's first two bytes when it has at least two and the third,
// if any, starts a character; otherwise "00".
std::string chunk_object_path(std::string_view hash);
// feed_url + chunk_object_path(hash).
std::string chunk_object_url(const std::string& feed_url, std::string_view hash);

}  // namespace engine
