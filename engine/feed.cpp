#include "engine/feed.h"

#include <new>

#include "base/utf8.h"
#include "platform/page_memory.h"

namespace engine {

namespace {

constexpr std::uint64_t LARGE_BODY = 4u << 20;

// The failures that happen before any response exists; those get the URL as their context.
bool is_send_error(const base::Error& e) {
  return e.message.starts_with("builder error") || e.message.starts_with("error sending request") ||
         e.message.starts_with("error following redirect");
}

}  // namespace

base::Result<std::vector<std::uint8_t>> http_get_bytes(const net::HttpClient& client, const std::string& url,
                                                       std::uint64_t cap) {
  std::vector<std::uint8_t> body;
  std::string response_url = url;
  auto too_large = [&] {
    return base::Error("body longer than " + std::to_string(cap) + " bytes")
        .wrap("error decoding response body for url (" + url + ")");
  };
  net::HttpRequest req;
  req.url = url;
  auto result = net::http_get(
      client, req,
      [&](const net::HttpResponse& head) {
        if (head.content_length && *head.content_length > cap) {
          net::stop_transfer_with(too_large());
          return false;
        }
        if (head.content_length) {
          body.reserve(static_cast<std::size_t>(*head.content_length));
          // A large game's manifest is tens of megabytes of memory touched for the first time.
          if (*head.content_length >= LARGE_BODY) platform::advise_large_pages(body.data(), body.capacity());
        }
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        if (body.size() + block.size() > cap) {
          net::stop_transfer_with(too_large());
          return false;
        }
        body.insert(body.end(), block.begin(), block.end());
        return true;
      });
  if (!result) {
    if (is_send_error(result.error())) return base::fail(result.error().wrap(url));
    return base::fail(result.error());
  }
  return body;
}

base::Result<Manifest> fetch_manifest(const net::HttpClient& client, const std::string& feed_url,
                                      std::string_view public_key_text) {
  // A manifest near its cap is read into a tree several times its size; running out of memory
  // there is a failed fetch, not the end of the process.
  return base::without_throws([&]() -> base::Result<Manifest> {
    auto manifest = http_get_bytes(client, feed_url + "manifest.json", MANIFEST_BODY_CAP);
    if (!manifest) return base::fail(manifest.error());
    auto signature = http_get_bytes(client, feed_url + "manifest.json.sig", SIGNATURE_BODY_CAP);
    if (!signature) return base::fail(signature.error());
    const std::string text = base::lossy_utf8(
        std::string_view(reinterpret_cast<const char*>(signature->data()), signature->size()));
    auto verified = verify_and_parse_manifest(*manifest, text, public_key_text);
    if (!verified) return base::fail(verified.error().to_error());
    return std::move(*verified);
  });
}

std::string chunk_object_path(std::string_view hash) {
  std::string folder = "00";
  if (hash.size() >= 2 && (hash.size() == 2 || (static_cast<unsigned char>(hash[2]) & 0xC0) != 0x80))
    folder = std::string(hash.substr(0, 2));
  return "chunks/" + folder + "/" + std::string(hash) + ".zst";
}

std::string chunk_object_url(const std::string& feed_url, std::string_view hash) {
  return feed_url + chunk_object_path(hash);
}

}  // namespace engine
