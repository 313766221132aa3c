/*
 * Checks for and installs new versions of the launcher. self_update_check builds an updater over
 * the release-feed endpoints, the mirror first for "msk", and stores the release it finds, or
 * none, in the shared Pending under its mutex. self_update_install must come after it: it copies
 * that release and tries its installer from each source in turn, streaming download progress to
 * the page's channel. A poisoned Pending makes both refuse, and install_mutex keeps installs one
 * at a time.
 */
#include <cstdio>
#include <format>
#include <mutex>

#include "base/json_rows.h"
#include "build_config.h"
#include "core/selfupdate/commands.h"
#include "core/settings.h"
#include "net/url.h"

namespace core {
namespace {

// The answer to either command once pending.poisoned is set.
constexpr std::string_view kPoisoned = "poisoned lock: another task failed inside";

// Held for a whole install: two installs at once would download twice and could start two
// installers.
std::mutex install_mutex;

// What the page is told of a release: its version and notes.
constexpr json::Row<Release> kUpdateInfoRows[] = {
    json::row<&Release::version>("version"),
    json::row<&Release::notes>("notes"),
};

// The progress message on the channel: the bytes received so far and the total, which may be
// absent.
constexpr json::Row<DownloadProgress> kDownloadProgressRows[] = {
    json::row<&DownloadProgress::got>("got"),
    json::row<&DownloadProgress::size>("size"),
};

void report_failed_source(const std::string& url, const std::string& error) {
  // One write, so concurrent lines from other threads never interleave inside it.
  std::string line = std::format("[лаунчер] установщик {} не скачался: {}\n", url, error);
  // A line naming the source and its error, written in a single call and flushed.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

SelfUpdateSources default_selfupdate_sources() {
  return SelfUpdateSources{
      .site_origin = build_config::SITE_ORIGIN,
      .mirror_origin = build_config::MIRROR_ORIGIN,
      .updater = UpdaterConfig{.pubkey = build_config::UPDATER_PUBKEY, .version = build_config::APP_VERSION}};
}

base::Result<void> send_download_progress(const Channel& channel, const DownloadProgress& progress) {
  // Callers discard this result, so a closed channel never stops a download.
  if (!channel) return base::fail("the channel is closed");
  channel->send(json::record_json<DownloadProgress>(progress, kDownloadProgressRows));
  return {};
}

std::vector<std::string> release_feed_endpoints(std::string_view region, const SelfUpdateSources& sources) {
  std::vector<std::string> out;
  // For "msk" there are two endpoints, mirror then site; for any other region only the site.
  if (region == "msk") out.push_back(sources.mirror_origin + std::string(RELEASE_FEED_PATH));
  out.push_back(sources.site_origin + std::string(RELEASE_FEED_PATH));
  return out;
}

std::vector<std::string> installer_urls(const std::string& url, std::string_view region,
                                        const SelfUpdateSources& sources) {
  std::vector<std::string> out;
  if (region == "msk" && url.starts_with(sources.site_origin)) {
    std::string_view rest = std::string_view(url).substr(sources.site_origin.size());
    if (rest.starts_with('/')) {
      if (auto mirror = net::parse_url(sources.mirror_origin + std::string(rest)))
        out.push_back(std::move(*mirror));
    }
  }
  // The original address is always tried, and always last.
  out.push_back(url);
  return out;
}

Answer self_update_check(Pending& pending, std::string_view region, const SelfUpdateSources& sources) {
  std::vector<std::string> endpoints = release_feed_endpoints(region, sources);
  // Each endpoint is parsed first, so a malformed origin is answered as an error before any
  // request is made.
  for (const std::string& e : endpoints)
    if (auto u = net::parse_url(e); !u) return answer_error(u.error().text());
  auto updater = build_updater(sources.updater, std::move(endpoints));
  if (!updater) return answer_error(updater.error().text());
  auto found = check_for_update(*updater);
  if (!found) return answer_error(found.error().text());
  std::optional<std::string> info;
  if (*found) info = json::record_json<Release>(**found, kUpdateInfoRows);
  {
    std::lock_guard lock(pending.mutex);
    if (pending.poisoned) return answer_error(std::string(kPoisoned));
    // A check that finds nothing stores nullopt, so a later install answers "no-update".
    pending.release = std::move(*found);
  }
  return info ? Answer(std::move(*info)) : answer_null();
}

Answer self_update_install(Pending& pending, const Channel& progress, std::string_view region,
                           const SelfUpdateSources& sources) {
  std::optional<Release> release;
  {
    std::lock_guard lock(pending.mutex);
    if (pending.poisoned) return answer_error(std::string(kPoisoned));
    // Copied so that the mutex is not held through the download.
    release = pending.release;
  }
  if (!release) return answer_error("no-update");

  // Held until the function returns, across every source tried.
  std::lock_guard one_install(install_mutex);
  // No endpoints are given, since installing reads no release feed.
  auto updater = build_updater(sources.updater, {});
  if (!updater) return answer_error(updater.error().text());

  std::vector<std::string> urls = installer_urls(release->url, region, sources);
  std::string last_error;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    Release candidate = *release;
    candidate.url = urls[i];
    // Counted afresh for each source, so each attempt's progress starts at zero.
    std::uint64_t got = 0;
    auto r =
        download_and_install(*updater, candidate, [&](std::size_t block, std::optional<std::uint64_t> size) {
          got += block;
          (void)send_download_progress(progress, {.got = got, .size = size});
        });
    // A start of the installer ends the process inside; coming back without an error is a start
    // that did not.
    if (r) return answer_null();
    last_error = r.error().text();
    report_failed_source(candidate.url, last_error);
    // Before the next source, a reset message with no size restarts the page's progress; none is
    // sent after the last source.
    if (i + 1 < urls.size()) (void)send_download_progress(progress, {.got = 0, .size = std::nullopt});
  }
  // Only the last source's error reaches the page; earlier errors were written to stderr.
  return answer_error(last_error);
}

void register_selfupdate_commands(Dispatcher& d) {
  d.add("self_update_check", Runs::Task, [](CommandContext& ctx, const Call&) {
    return self_update_check(ctx.pending, load_settings().region, default_selfupdate_sources());
  });
  d.add("self_update_install", Runs::Task, [](CommandContext& ctx, const Call& call) -> Answer {
    auto value = arg(call, "progress");
    if (!value) return answer_error(value.error());
    std::optional<Channel> channel = ctx.app.channel_from_arg(**value);
    // Covers both a missing channel and a value that is none.
    if (!channel)
      return answer_error(
          invalid_args("progress", call.name, json::invalid_type(**value, "a channel").text()));
    return self_update_install(ctx.pending, *channel, load_settings().region, default_selfupdate_sources());
  });
}

}  // namespace core
