// Building the updater and the release-feed check.
#include <format>
#include <new>
#include <span>

#include "base/json_rows.h"
#include "core/selfupdate/selfupdate.h"
#include "net/url.h"

namespace core {
namespace {

// The release feed's top level. version and platforms are required, notes and pub_date are
// optional, and platforms is kept as a raw JSON object for a lookup by target name.
struct Feed {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  json::Value platforms;
};

// One platform's installer URL and its signature, both required.
struct PlatformEntry {
  std::string url;
  std::string signature;
};

constexpr json::Row<Feed> kFeedRows[] = {
    json::row<&Feed::version>("version", json::Required),
    json::row<&Feed::notes>("notes"),
    json::row<&Feed::pub_date>("pub_date"),
    json::row<&Feed::platforms, json::ObjectCodec>("platforms", json::Required),
};

constexpr json::Row<PlatformEntry> kPlatformRows[] = {
    json::row<&PlatformEntry::url>("url", json::Required),
    json::row<&PlatformEntry::signature>("signature", json::Required),
};

// One GET of a release feed, its body collected up to the cap.
base::Result<std::string> fetch_feed(const Updater& updater, const std::string& url) {
  std::string body;
  const std::uint64_t cap = updater.config.max_feed_bytes;
  auto too_large = [&] {
    return base::Error(std::format("the release feed at {} is larger than {} bytes", url, cap));
  };
  net::HttpRequest req{.url = url, .headers = {"Accept: application/json"}, .error_for_status = true};
  auto r = net::http_get(
      updater.client, req,
      [&](const net::HttpResponse& h) {
        // A declared Content-Length above the cap stops the transfer before any body arrives.
        if (h.content_length && *h.content_length > cap) {
          net::stop_transfer_with(too_large());
          return false;
        }
        return true;
      },
      [&](std::span<const std::uint8_t> block) {
        // Written as cap minus size so the test cannot overflow: body.size() never exceeds cap
        // here. With a cap of 1000 and 900 bytes held, a 101-byte block stops the transfer and a
        // 100-byte block is appended.
        if (block.size() > cap - body.size()) {
          net::stop_transfer_with(too_large());
          return false;
        }
        // The append runs through without_throws, and any error it reports stops the transfer
        // instead of leaving the callback.
        auto appended = base::without_throws([&]() -> base::Result<void> {
          body.append(reinterpret_cast<const char*>(block.data()), block.size());
          return {};
        });
        if (!appended) {
          net::stop_transfer_with(std::move(appended.error()));
          return false;
        }
        return true;
      });
  if (!r) return base::fail(r.error());
  // The status is checked here as well, so a non-2xx answer never returns its body as a feed.
  if (r->status < 200 || r->status > 299)
    return base::fail(std::format("the release feed at {} answered status {}", url, r->status));
  return body;
}

// The feed of one endpoint, read and with a version that parses.
base::Result<std::pair<Feed, SemVer>> fetch_valid_feed(const Updater& updater, const std::string& url) {
  auto body = fetch_feed(updater, url);
  if (!body) return base::fail(body.error());
  // Every parse or read failure below is wrapped with the endpoint's URL.
  auto invalid = [&](const base::Error& e) {
    return base::fail(e.wrap(std::format("invalid release feed from {}", url)));
  };
  auto tree = json::parse(*body);
  if (!tree) return invalid(tree.error());
  auto feed = json::read_record<Feed>(*tree, "ReleaseFeed", kFeedRows);
  if (!feed) return invalid(feed.error());
  auto version = parse_semver(feed->version);
  if (!version) return invalid(version.error());
  return std::pair{std::move(*feed), std::move(*version)};
}

}  // namespace

base::Result<Updater> build_updater(UpdaterConfig config, std::vector<std::string> endpoints) {
  // Every endpoint must parse and use https before the key, version or client are built; the first
  // one that fails ends the call.
  for (const std::string& e : endpoints) {
    auto url = net::parse_url(e);
    if (!url) return base::fail(url.error());
    if (!url->starts_with("https://"))
      return base::fail(std::format("the updater endpoint `{}` does not use the `https` scheme", e));
  }
  auto key = minisign::decode_public_key(config.pubkey);
  if (!key) return base::fail(key.error().wrap("the updater's public key does not read"));
  auto current = parse_semver(config.version);
  if (!current) return base::fail(current.error().wrap("the running version does not read"));
  // Our own client: the feed and the installer go without the launcher's User-Agent. The read
  // time-out keeps a stalled server from holding the task forever. What runs as the launcher never
  // travels in clear, not even for one redirect: https alone.
  auto client = net::make_http_client(
      {.user_agent = std::nullopt, .connect_timeout_s = 0, .read_timeout_s = 60, .https_only = true});
  if (!client) return base::fail(client.error());
  return Updater{.config = std::move(config),
                 .key = *key,
                 .current = std::move(*current),
                 .endpoints = std::move(endpoints),
                 .client = std::move(*client)};
}

base::Result<std::optional<Release>> check_for_update(const Updater& updater) {
  std::optional<base::Error> last;
  // Endpoints are tried in order, and a fetch or parse failure moves on to the next. Once a feed
  // reads, its answer is final: an up-to-date version, a missing platform or a bad entry returns
  // without trying later endpoints.
  for (const std::string& url : updater.endpoints) {
    auto found = fetch_valid_feed(updater, url);
    if (!found) {
      last = found.error();
      continue;
    }
    auto& [feed, version] = *found;
    // A feed version equal to or below the running one means no update: feed 1.2.0 against running
    // 1.2.0 gives an empty optional.
    if (compare_semver(version, updater.current) <= 0) return std::optional<Release>();
    const json::Value* entry = nullptr;
    // There is no break, so with a repeated target name the last member wins.
    for (const auto& [name, value] : feed.platforms.members)
      if (name == updater.config.target) entry = &value;
    if (!entry)
      return base::fail(std::format("the release feed at {} has no entry for the platform `{}`", url,
                                    updater.config.target));
    auto platform = json::read_record<PlatformEntry>(*entry, "ReleasePlatform", kPlatformRows);
    if (!platform) return base::fail(platform.error().wrap(std::format("invalid release feed from {}", url)));
    auto download = net::parse_url(platform->url);
    if (!download) return base::fail(download.error().wrap(std::format("invalid release feed from {}", url)));
    return std::optional<Release>(Release{.version = feed.version,
                                          .notes = feed.notes,
                                          .pub_date = feed.pub_date,
                                          .url = std::move(*download),
                                          .signature = std::move(platform->signature)});
  }
  // Reached only when every endpoint failed or there are none. The last failure, if any, is
  // wrapped with this message.
  base::Error e("could not fetch a valid release feed");
  if (last) return base::fail(last->wrap(e.message));
  return base::fail(e);
}

}  // namespace core
