/*
 * Tests chunk downloads from a local feed server. Publishing writes a zstd frame under the path
 * that chunk_object_path gives for the BLAKE3 hex of the raw bytes. The download helpers build an
 * HTTP client and call download_chunks with the store folder, the list and shared counters, and
 * they record the result, the chunk sources, the received bytes and the elapsed time. The server's
 * faults drive retries, pauses, errors, cancellation and the concurrency limit. Separate tests
 * cover the body-size cap and the list of chunks a manifest still needs.
 */
#include "engine/download.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "engine/blake3_hex.h"
#include "engine/feed.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using content_fixture::bytes_of;
using content_fixture::random_bytes;
using testing_support::Fault;
using testing_support::FeedServer;
using testing_support::TempDir;

// The output buffer is sized by ZSTD_compressBound, so the one-shot compress always has room; a
// compressor error throws, and the result is trimmed to the frame's real length.
std::string zstd_frame(const std::string& bytes, int level = 3) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), level);
  if (ZSTD_isError(n)) throw std::runtime_error(ZSTD_getErrorName(n));
  out.resize(n);
  return out;
}

// Text that compresses well but is not all alike, so its frames are short and distinct.
std::string text_bytes(std::size_t n, int seed) {
  // Each line carries the seed and a counter, so the text repeats in shape but not in bytes;
  // resize cuts the last line so the length is exactly n.
  std::string out;
  for (int i = 0; out.size() < n; ++i)
    out += "line " + std::to_string(seed) + "/" + std::to_string(i) + " of a game file\n";
  out.resize(n);
  return out;
}

// server is declared before url, so it is running when url is built from it.
struct Feed {
  FeedServer server;
  std::string url = server.url("feed/");

  // The request path as the server logs it, under the feed's "/feed/" prefix.
  std::string object_path(const std::string& hash) const {
    return "/feed/" + engine::chunk_object_path(hash);
  }
  // Publishes `object` as the chunk object of `bytes`; the chunk's packed size is that of `object`
  // unless `packed` says otherwise.
  engine::Chunk publish(const std::string& bytes, std::optional<std::string> object = std::nullopt,
                        std::optional<std::uint64_t> packed = std::nullopt) {
    // The hash is always that of the raw bytes, so a wrong object body is detected as corruption,
    // not as a missing file.
    const std::string hash = engine::blake3_hex(bytes_of(bytes));
    const std::string body = object ? *object : zstd_frame(bytes);
    testing_support::write_file(server.root() / "feed" / engine::chunk_object_path(hash), body);
    return engine::Chunk{hash, bytes.size(), packed ? *packed : body.size()};
  }
  // Counts logged request lines of the form "GET <path>".
  std::size_t requests_of(const engine::Chunk& c) const {
    return server.count("GET " + object_path(c.hash.text()));
  }
};

struct Outcome {
  base::Result<void> result;
  engine::ChunkSources sources;
  std::uint64_t received = 0;
  double seconds = 0;
};

Outcome download(const Feed& feed, const platform::GameFolder& store, const std::vector<engine::Chunk>& list,
                 std::atomic<bool>& cancel, content_fixture::Recorder recorder = {}) {
  auto client = net::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  if (!client) throw std::runtime_error(client.error().text());
  // received is shared with download_chunks, and its final value is copied out after the call
  // returns.
  Outcome out{{}, {}, 0, 0};
  std::atomic<std::uint64_t> received{0};
  engine::ProgressReporter reporter = recorder.reporter();
  // Wall time around the whole call, used by tests that check retry pauses and parallelism.
  const auto t0 = std::chrono::steady_clock::now();
  // total is the sum of the list's packed sizes, the same sum that download_total gives.
  out.result = engine::download_chunks({.client = *client,
                                        .feed_url = feed.url,
                                        .store = store,
                                        .list = list,
                                        .total = engine::download_total(list),
                                        .received = received,
                                        .cancel = cancel,
                                        .reporter = reporter},
                                       out.sources);
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.received = received.load();
  return out;
}

// Opens the store folder from a path; it is created when missing.
Outcome download(const Feed& feed, const fs::path& store, const std::vector<engine::Chunk>& list,
                 std::atomic<bool>& cancel, content_fixture::Recorder recorder = {}) {
  return download(feed, content_fixture::game_folder(store), list, cancel, std::move(recorder));
}

// Sorted names of every entry in the store, so leftovers such as temporary files would show up.
std::vector<std::string> store_names(const fs::path& store) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(store)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Covers a random chunk, compressible chunks and an empty chunk. It also covers a body compressed
// at level 1 whose declared packed size is that of a level-19 frame, so it is longer than
// declared.
TEST(Download, StoresEveryChunkDecompressedAndCountsExactlyItsPackedSize) {
  Feed feed;
  TempDir tmp;
  const fs::path store = tmp / "chunks";
  fs::create_directories(store);
  std::vector<std::string> contents = {random_bytes(3 << 20, 1), text_bytes(2 << 20, 2), text_bytes(1000, 3),
                                       ""};
  std::vector<engine::Chunk> list;
  for (const auto& c : contents) list.push_back(feed.publish(c));
  // A body longer than its declared packed size that decompresses correctly is still the chunk.
  const std::string loose = text_bytes(1 << 20, 4);
  list.push_back(feed.publish(loose, zstd_frame(loose, 1), zstd_frame(loose, 19).size()));
  contents.push_back(loose);

  std::atomic<bool> cancel{false};
  content_fixture::Recorder rec;
  Outcome o = download(feed, store, list, cancel, rec);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
  // The received counter ends at exactly the total of declared packed sizes, even for the body
  // that was longer than declared.
  EXPECT_EQ(o.received, engine::download_total(list));
  ASSERT_EQ(o.sources.size(), list.size());
  for (std::size_t i = 0; i < list.size(); ++i) {
    // Every downloaded chunk is recorded as stored under its hash in the store folder, and each is
    // fetched with a single request.
    EXPECT_EQ(o.sources.at(list[i].hash), engine::ChunkSource::stored(store / list[i].hash.text()));
    EXPECT_EQ(testing_support::read_file(store / list[i].hash.text()), contents[i]);
    EXPECT_EQ(feed.requests_of(list[i]), 1u);
  }
  std::vector<std::string> expected;
  for (const auto& c : list) expected.push_back(c.hash.text());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(store_names(store), expected);  // no ".tmp" left behind
  // Every report belongs to the "download" phase and never exceeds the total.
  for (const auto& seen : *rec.seen) {
    EXPECT_EQ(seen.phase, "download");
    EXPECT_LE(seen.done, engine::download_total(list));
  }
}

TEST(Download, WorksOverTlsWithTheTrustedTestCa) {
  // The test CA is trusted before the client is made, so a client with default options accepts the
  // TLS server.
  FeedServer::trust_test_ca();
  FeedServer tls({.tls = true});
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const std::string bytes = text_bytes(300000, 5);
  const std::string hash = engine::blake3_hex(bytes_of(bytes));
  const std::string body = zstd_frame(bytes);
  testing_support::write_file(tls.root() / "feed" / engine::chunk_object_path(hash), body);
  auto client = net::make_http_client({});
  ASSERT_TRUE(client.has_value());
  std::atomic<bool> cancel{false};
  std::atomic<std::uint64_t> received{0};
  engine::ChunkSources sources;
  engine::ProgressReporter reporter = content_fixture::Recorder{}.reporter();
  const std::vector<engine::Chunk> list = {{hash, bytes.size(), body.size()}};
  const std::string feed_url = tls.url("feed/");
  const platform::GameFolder store = content_fixture::game_folder(tmp / "chunks");
  auto r = engine::download_chunks({.client = *client,
                                    .feed_url = feed_url,
                                    .store = store,
                                    .list = list,
                                    .total = body.size(),
                                    .received = received,
                                    .cancel = cancel,
                                    .reporter = reporter},
                                   sources);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(testing_support::read_file(tmp / "chunks" / hash), bytes);
  EXPECT_TRUE(tls.url("feed/").starts_with("https://"));
}

// Three 404 answers, then the real object: four requests in all.
TEST(Download, ThreeNotFoundsThenSuccessPausesAndGoesOn) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const engine::Chunk c = feed.publish(text_bytes(100000, 1));
  feed.server.set_fault(feed.object_path(c.hash.text()), Fault{.status = 404, .times = 3});
  std::atomic<bool> cancel{false};
  Outcome o = download(feed, tmp / "chunks", {c}, cancel);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
  EXPECT_EQ(feed.requests_of(c), 4u);
  // The pauses after the three failures, 0.8, 1.6 and 2.4 s, sum to 4.8 s; 0.05 s of slack allows
  // for timer granularity.
  EXPECT_GE(o.seconds, 0.8 + 1.6 + 2.4 - 0.05);
  EXPECT_TRUE(fs::exists(tmp / "chunks" / c.hash.text()));
}

// A fault with no count answers 500 every time, so the download stops after four attempts.
TEST(Download, FourServerErrorsEndWithTheUrlAndTheStatusText) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const engine::Chunk ok = feed.publish(text_bytes(5000, 1));
  const engine::Chunk bad = feed.publish(text_bytes(5000, 2));
  feed.server.set_fault(feed.object_path(bad.hash.text()), Fault{.status = 500});
  std::atomic<bool> cancel{false};
  Outcome o = download(feed, tmp / "chunks", {ok, bad}, cancel);
  ASSERT_FALSE(o.result.has_value());
  const std::string url = engine::chunk_object_url(feed.url, bad.hash.text());
  // The object URL is prefixed to the error text, which also contains the status line and the URL
  // again.
  EXPECT_EQ(o.result.error().text(),
            url + ": HTTP status server error (500 Internal Server Error) for url (" + url + ")");
  EXPECT_EQ(feed.requests_of(bad), 4u);
  EXPECT_EQ(o.result.error().find_http_status(), 500);
}

// A body to publish in place of the correct frame, and the error text expected after the last
// attempt.
struct BadBody {
  const char* name;
  std::function<std::string(const std::string& bytes)> body;
  std::string error;  // "{hash}" stands for the chunk's hash
};

class DownloadBadBody : public ::testing::TestWithParam<BadBody> {};

TEST_P(DownloadBadBody, FailsEveryAttemptAndEndsWithTheUrlAndTheLastError) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const std::string bytes = text_bytes(200000, 7);
  // The declared packed size is that of a correct frame, so only the body itself differs.
  const engine::Chunk c = feed.publish(bytes, GetParam().body(bytes), zstd_frame(bytes).size());
  std::atomic<bool> cancel{false};
  Outcome o = download(feed, tmp / "chunks", {c}, cancel);
  ASSERT_FALSE(o.result.has_value());
  std::string error = GetParam().error;
  // "{hash}" is six characters long, and it is replaced by the chunk's hash.
  if (auto at = error.find("{hash}"); at != std::string::npos) error.replace(at, 6, c.hash.text());
  EXPECT_EQ(o.result.error().text(), engine::chunk_object_url(feed.url, c.hash.text()) + ": " + error);
  EXPECT_EQ(feed.requests_of(c), 4u);
  // Bytes from failed attempts are taken back out of the received counter.
  EXPECT_EQ(o.received, 0u);
  EXPECT_TRUE(fs::is_empty(tmp / "chunks"));  // only checked chunks are ever written
}

// The cases are: a frame that decompresses to one byte more than the chunk, the same length with
// one bit flipped so only the hash check catches it, raw bytes that are not zstd at all, and a
// body of 4 MiB, past the cap of compressBound(200000) plus 1 MiB.
INSTANTIATE_TEST_SUITE_P(
    Bodies, DownloadBadBody,
    ::testing::Values(BadBody{"OneByteTooLong", [](const std::string& b) { return zstd_frame(b + "x"); },
                              "Destination buffer is too small"},
                      BadBody{"SameLengthOtherBytes",
                              [](const std::string& b) {
                                std::string other = b;
                                // Flips the low bit of the middle byte; the length stays the same.
                                other[other.size() / 2] ^= 1;
                                return zstd_frame(other);
                              },
                              "кусок {hash} пришёл испорченным"},
                      BadBody{"NotZstd", [](const std::string& b) { return b; }, "Unknown frame descriptor"},
                      // Far past any frame of this size: the body is cut off before it is all held in memory.
                      BadBody{"Oversized", [](const std::string&) { return std::string((4u << 20), 'z'); },
                              "chunk object longer than " +
                                  std::to_string(ZSTD_compressBound(200000) + (1u << 20)) + " bytes"}),
    [](const auto& info) { return std::string(info.param.name); });

// The object is published under the uppercase path and the chunk carries the uppercase hash. The
// downloaded bytes hash to lowercase hex, so the comparison fails and the corruption error names
// the uppercase hash.
TEST(Download, UpperCaseHashNeverMatches) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const std::string bytes = text_bytes(3000, 9);
  engine::Chunk c = feed.publish(bytes);
  std::string upper = c.hash.text();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  testing_support::write_file(feed.server.root() / "feed" / engine::chunk_object_path(upper),
                              zstd_frame(bytes));
  c.hash = upper;
  std::atomic<bool> cancel{false};
  Outcome o = download(feed, tmp / "chunks", {c}, cancel);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(),
            engine::chunk_object_url(feed.url, upper) + ": кусок " + upper + " пришёл испорченным");
}

TEST(Download, CancelWhileABodyArrivesDropsItsBytesAndEndsCancelled) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const engine::Chunk c = feed.publish(random_bytes(1 << 20, 5));
  // 32768 bytes every 0.05 s, so the 1 MiB body takes well over a second and the first progress
  // report comes mid-body.
  feed.server.set_fault("/feed/chunks/*", Fault{.trickle_bytes = 32768, .trickle_interval_s = 0.05});
  std::atomic<bool> cancel{false};
  content_fixture::Recorder rec;
  *rec.on_report = [&](const content_fixture::Recorder::Seen& s) {
    // Cancels on the first report that shows any bytes received.
    if (s.done > 0) cancel = true;
  };
  Outcome o = download(feed, tmp / "chunks", {c}, cancel, rec);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(), "cancelled");
  // The partly received bytes are dropped from the counter, only one request is made, and nothing
  // reaches the store.
  EXPECT_EQ(o.received, 0u);
  EXPECT_EQ(feed.requests_of(c), 1u);
  EXPECT_TRUE(fs::is_empty(tmp / "chunks"));
}

TEST(Download, CancelDuringAPauseIsSeenBeforeTheNextRequest) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const std::string bytes = text_bytes(200000, 1);
  // A body that is not the chunk, arriving in two pieces: the progress shows its bytes, then drops
  // them when the attempt has failed, and that is when the job is cancelled, during the pause.
  const engine::Chunk c = feed.publish(bytes, std::string(100000, 'z'), zstd_frame(bytes).size());
  feed.server.set_fault(feed.object_path(c.hash.text()),
                        Fault{.trickle_bytes = 50000, .trickle_interval_s = 0.3});
  std::atomic<bool> cancel{false};
  content_fixture::Recorder rec;
  bool saw_bytes = false;
  *rec.on_report = [&](const content_fixture::Recorder::Seen& s) {
    if (s.done > 0) saw_bytes = true;
    if (saw_bytes && s.done == 0) cancel = true;
  };
  Outcome o = download(feed, tmp / "chunks", {c}, cancel, rec);
  ASSERT_TRUE(cancel.load()) << "the failed attempt was never seen";
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(), "cancelled");
  EXPECT_EQ(feed.requests_of(c), 1u);
  // The pause before the second attempt ran to its end before the cancel was seen.
  EXPECT_GE(o.seconds, 0.3 + 0.75);
}

TEST(Download, ACancelOnceAnAttemptFailedKeepsThatAttemptsError) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  const engine::Chunk c = feed.publish(text_bytes(1000, 1));
  // The answer comes 3 s after the request, which is when the job is cancelled.
  feed.server.set_fault(feed.object_path(c.hash.text()), Fault{.status = 503, .delay_s = 3});
  std::atomic<bool> cancel{false};
  std::thread stopper([&] {
    testing_support::FeedServer& server = feed.server;
    // Polls every 10 ms until the server has logged the request, then cancels.
    while (server.count("GET " + feed.object_path(c.hash.text())) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel = true;
  });
  Outcome o = download(feed, tmp / "chunks", {c}, cancel);
  stopper.join();
  ASSERT_FALSE(o.result.has_value());
  // The attempt's own error, neither "cancelled" nor wrapped in the chunk's URL.
  EXPECT_EQ(o.result.error().text(), "HTTP status server error (503 Service Unavailable) for url (" +
                                         engine::chunk_object_url(feed.url, c.hash.text()) + ")");
  // Only one request: the cancel stops the retry, but the result is the failed attempt's error and
  // not "cancelled".
  EXPECT_EQ(feed.requests_of(c), 1u);
}

TEST(Download, AChunkStoreThatCannotBeWrittenEndsWithTheSystemErrorAtOnce) {
  Feed feed;
  TempDir tmp;
  const engine::Chunk c = feed.publish(text_bytes(1000, 1));
  std::atomic<bool> cancel{false};
  // The store is opened, then goes.
  const platform::GameFolder store = content_fixture::game_folder(tmp / "store");
  // The folder was opened before it was removed, so writing the chunk fails with ENOENT after the
  // body arrives.
  fs::remove(tmp / "store");
  Outcome o = download(feed, store, {c}, cancel);
  ASSERT_FALSE(o.result.has_value());
  EXPECT_EQ(o.result.error().text(), "No such file or directory (os error 2)");
  // A store error is not retried: one request only.
  EXPECT_EQ(feed.requests_of(c), 1u);
}

TEST(Download, AtMostSixAtOnce) {
  Feed feed;
  TempDir tmp;
  fs::create_directories(tmp / "chunks");
  std::vector<engine::Chunk> list;
  for (int i = 0; i < 7; ++i) list.push_back(feed.publish(text_bytes(1000, i)));
  // Every chunk answer is delayed by 1 s.
  feed.server.set_fault("/feed/chunks/*", Fault{.delay_s = 1.0});
  std::atomic<bool> cancel{false};
  Outcome o = download(feed, tmp / "chunks", list, cancel);
  ASSERT_TRUE(o.result.has_value()) << o.result.error().text();
  // Six in parallel, the seventh only once one of them is done: two rounds of one second. One at a
  // time would take seven; the upper bound leaves a loaded machine room.
  EXPECT_GE(o.seconds, 2.0);
  EXPECT_LT(o.seconds, 6.5);
  // They start in list order.
  std::vector<std::string> order;
  // The server logs requests in arrival order; the seventh chunk's request comes last.
  for (const auto& line : feed.server.requests()) order.push_back(line);
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order.back(), "GET " + feed.object_path(list[6].hash.text()));
}

TEST(Download, ChunkBodyCapFollowsTheSizeAndTheDeclaredLengthUpTo1GiB) {
  // The cap is the larger of compressBound(size) and the declared packed size, plus 1 MiB of
  // slack, held to 1 GiB, with sums saturating instead of wrapping. For example, size 1000 and
  // packed gib - slack - 1 give gib - 1.
  constexpr std::uint64_t slack = 1u << 20, gib = 1ull << 30;
  struct Case {
    std::uint64_t size, packed, cap;
  } cases[] = {
      // Room for any zstd frame of the chunk's size.
      {200000, 1000, ZSTD_compressBound(200000) + slack},
      {0, 0, ZSTD_compressBound(0) + slack},
      // A declared length above every frame of that size is the one that counts.
      {1000, 50u << 20, (50u << 20) + slack},
      // Never above 1 GiB, however large the chunk or the declared length.
      {gib - 1, 0, gib},
      {gib, 0, gib},
      {1000, gib, gib},
      {1000, gib - slack, gib},
      {1000, gib - slack - 1, gib - 1},
      // Sums that would wrap saturate.
      {UINT64_MAX, UINT64_MAX, gib},
      {1000, UINT64_MAX - slack + 1, gib},
      {SIZE_MAX - 10, 0, gib},
  };
  // The hash "h" is irrelevant here; only size and packed size enter the cap.
  for (const Case& c : cases)
    EXPECT_EQ(engine::chunk_body_cap(engine::Chunk{"h", c.size, c.packed}), c.cap)
        << "size " << c.size << ", packed " << c.packed;
}

TEST(DownloadList, EachMissingHashOnceAtItsFirstPlace) {
  using content_fixture::Content;
  // a.bin and b.bin share their bytes, so their chunks are listed once, at a.bin's place.
  const std::string shared = random_bytes(2 << 20, 11);
  engine::Manifest m = content_fixture::manifest_of({{"a.bin", shared},
                                                     {"b.bin", shared},
                                                     {"c.bin", random_bytes(2 << 20, 12)},
                                                     {"empty", ""},
                                                     {"same.bin", random_bytes(2 << 20, 13)}});
  // same.bin is named in the scan's second field, and none of its chunks appear in the list.
  engine::ScanResult scan{{}, {"same.bin"}, content_fixture::Recorder{}.reporter()};
  // c.bin's first chunk already has a source, so only the chunks after it are listed.
  scan.sources.emplace(m.files[2].chunks[0].hash, engine::ChunkSource::stored("/x"));
  auto list = engine::download_list(m, scan);
  std::vector<std::string> want;
  for (const auto& c : m.files[0].chunks) want.push_back(c.hash.text());
  for (std::size_t i = 1; i < m.files[2].chunks.size(); ++i) want.push_back(m.files[2].chunks[i].hash.text());
  std::vector<std::string> got;
  for (const auto& c : list) got.push_back(c.hash.text());
  EXPECT_EQ(got, want);
  EXPECT_EQ(engine::download_total({}), 0u);
  // The total is summed from the third field of each Chunk, the packed size, and saturates at
  // UINT64_MAX instead of wrapping.
  EXPECT_EQ(engine::download_total({{"a", 1, UINT64_MAX}, {"b", 1, 5}}), UINT64_MAX);
}

}  // namespace
