/*
 * Tests fetching a signed manifest from a feed: fetch_manifest asks for manifest.json, then
 * manifest.json.sig, and checks the signature against the fixture's public key. Each test
 * publishes files under the suite server's root and injects faults per path with set_fault, such
 * as a status, dropped connection, cut body, trickle, delay or redirect. The tests then compare
 * the server's request log and the failure's chain of errors: its text, its message, each cause
 * and find_http_status. Further tests cover TLS trust through SSL_CERT_FILE, one client shared by
 * several threads, and where chunk objects live.
 */
#include "engine/feed.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "tests/engine/feed_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;
namespace fs = std::filesystem;

// One file with one chunk; its exact bytes are what gets signed, so any change to them needs a new
// signature.
const std::string kManifest =
    R"({"format":1,"version":"3.1","built":"2026-04-01","exe":"game","files":[{"path":"game","size":4,)"
    R"("hash":"h","chunks":[{"hash":"ab12","size":4,"packed":3}]}]})";

net::HttpClient client(long read_timeout_s = 60) {
  // The third value is the read time-out in seconds; the time-out test passes 1.
  auto c = net::make_http_client({std::string("TarvessinLauncher/0.1.0"), 15, read_timeout_s});
  EXPECT_TRUE(c);
  return *c;
}

// A port on 127.0.0.1 that nobody listens on.
int closed_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind lets the kernel pick a free port and getsockname reads it back;
  // after close nobody listens there, so a connection is refused.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

class FeedTest : public SignedFeedTest {
 protected:
  void publish(const std::string& manifest, const std::string& sig) {
    ts::write_file(server.root() / "feed/manifest.json", manifest);
    ts::write_file(server.root() / "feed/manifest.json.sig", sig);
  }
  // Signing with the fixture's own key makes the published pair verify; the two-argument overload
  // serves a signature exactly as given.
  void publish(const std::string& manifest = kManifest) { publish(manifest, keys.sign(manifest)); }
  base::Result<engine::Manifest> fetch(const net::HttpClient& c) {
    return engine::fetch_manifest(c, feed, keys.public_text());
  }
};

TEST_F(FeedTest, FetchesManifestThenSignature) {
  publish();
  auto m = fetch(client());
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->version, "3.1");
  // The order is part of the contract: the signature is fetched only after the manifest arrived.
  EXPECT_EQ(server.requests(),
            (std::vector<std::string>{"GET /feed/manifest.json", "GET /feed/manifest.json.sig"}));
}

TEST_F(FeedTest, StatusErrorsNameTheUrlAndKeepTheCode) {
  // No manifest at all: the signature is never asked for.
  auto missing = fetch(client());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "HTTP status client error (404 Not Found) for url (" + feed + "manifest.json)");
  // find_http_status finds the code anywhere in the error chain; for a failure that is not a
  // status it is empty.
  EXPECT_EQ(missing.error().find_http_status(), 404);
  EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /feed/manifest.json"});

  ts::write_file(server.root() / "feed/manifest.json", kManifest);
  auto no_sig = fetch(client());
  ASSERT_FALSE(no_sig);
  EXPECT_EQ(no_sig.error().text(),
            "HTTP status client error (404 Not Found) for url (" + feed + "manifest.json.sig)");
  EXPECT_EQ(no_sig.error().find_http_status(), 404);

  publish();
  struct Case {
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {500, "HTTP status server error (500 Internal Server Error) for url (" + feed + "manifest.json)"},
      {503, "HTTP status server error (503 Service Unavailable) for url (" + feed + "manifest.json)"},
      {403, "HTTP status client error (403 Forbidden) for url (" + feed + "manifest.json)"},
      {599, "HTTP status server error (599 <unknown status code>) for url (" + feed + "manifest.json)"},
  };
  for (const Case& c : cases) {
    // Each set_fault replaces the one before on the same path, so every case sees only its own
    // status.
    server.set_fault("/feed/manifest.json", {.status = c.status});
    auto r = fetch(client());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_EQ(r.error().find_http_status(), c.status);
  }
  // Every status outside 400 to 599 is a success: a 204 gives empty bytes, which fail the signature.
  server.set_fault("/feed/manifest.json", {.status = 204, .body = ""});
  auto empty = fetch(client());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "подпись манифеста не сошлась");
  EXPECT_FALSE(empty.error().find_http_status());
  // A redirect status without a target is not followed: its body is the manifest.
  server.set_fault("/feed/manifest.json", {.status = 300, .body = kManifest});
  auto unfollowed = fetch(client());
  EXPECT_TRUE(unfollowed) << unfollowed.error().text();
}

TEST_F(FeedTest, SendFailuresCarryTheUrlAsPassed) {
  // A refused connection yields three levels: the URL as passed, the client's "error sending
  // request" text, and curl's own message.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/feed/";
  auto r = engine::fetch_manifest(client(), refused, keys.public_text());
  ASSERT_FALSE(r);
  const std::string u = refused + "manifest.json";
  EXPECT_EQ(r.error().message, u);
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().cause->message, "error sending request for url (" + u + ")");
  ASSERT_TRUE(r.error().cause->cause);  // curl's own text
  EXPECT_FALSE(r.error().cause->cause->message.empty());

  // Text that does not parse as a URL fails before anything is sent, with "builder error" as the
  // cause.
  auto bad = engine::fetch_manifest(client(), "not a url/", keys.public_text());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "not a url/manifest.json");
  ASSERT_TRUE(bad.error().cause);
  EXPECT_EQ(bad.error().cause->message, "builder error");

  auto scheme = engine::fetch_manifest(client(), "ftp://127.0.0.1/feed/", keys.public_text());
  ASSERT_FALSE(scheme);
  // text() joins the chain's messages with ": ", outermost first.
  EXPECT_EQ(scheme.error().text(),
            "ftp://127.0.0.1/feed/manifest.json: builder error for url (ftp://127.0.0.1/feed/manifest.json): "
            "URL scheme is not allowed");

  // A connection dropped without an answer counts as a send failure, like a refused one.
  server.set_fault("/feed/manifest.json", {.drop = true});
  auto dropped = fetch(client());
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, feed + "manifest.json");
  EXPECT_EQ(dropped.error().cause->message, "error sending request for url (" + feed + "manifest.json)");
}

TEST_F(FeedTest, BodyFailuresAreTheClientErrorAlone) {
  publish();
  // A body that breaks off fails while decoding, and that client error is the whole message, not
  // wrapped under the URL as send failures are.
  server.set_fault("/feed/manifest.json", {.cut = 10});
  auto cut = fetch(client());
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "error decoding response body for url (" + feed + "manifest.json)");
  ASSERT_TRUE(cut.error().cause);

  // A signature past its cap is refused, announced or not.
  server.clear_faults();
  // 65537 bytes against a cap of 65536: fetch_manifest refuses them. http_get_bytes given cap + 1
  // as its limit returns all 65537, so a body exactly at the limit passes.
  ts::write_file(server.root() / "feed/manifest.json.sig", std::string(engine::SIGNATURE_BODY_CAP + 1, 'A'));
  auto big = fetch(client());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "error decoding response body for url (" + feed +
                                    "manifest.json.sig): body longer than 65536 bytes");
  auto exact = engine::http_get_bytes(client(), feed + "manifest.json.sig", engine::SIGNATURE_BODY_CAP + 1);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), engine::SIGNATURE_BODY_CAP + 1);
}

TEST_F(FeedTest, SignatureTextIsReadAsServed) {
  const std::string sig = keys.sign(kManifest);
  struct Case {
    std::string served;
    bool verifies;
  };
  // Whitespace around the signature is trimmed, but a byte-order mark, a stray byte inside, or a
  // line break within the text fails verification.
  const std::vector<Case> cases = {
      {sig + "\n", true},
      {sig + "\r\n", true},
      {"  " + sig + "  ", true},
      {"\xEF\xBB\xBF" + sig, false},
      {sig.substr(0, 10) + "\xFF" + sig.substr(10), false},
      {sig.substr(0, 44) + "\n" + sig.substr(44), false},
  };
  for (const Case& c : cases) {
    publish(kManifest, c.served);
    auto r = fetch(client());
    EXPECT_EQ(r.has_value(), c.verifies) << json::quote(c.served);
    if (!c.verifies && !r) {
      EXPECT_EQ(r.error().text(), "подпись манифеста не сошлась");
    }
  }
  // A manifest that verifies but does not read: the reader's message twice in the chain.
  const std::string broken = kManifest + "x";
  // Re-signing the broken bytes gets them past the signature, so only the manifest reader can
  // reject them.
  publish(broken);
  auto r = fetch(client());
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().cause);
  EXPECT_EQ(r.error().text(),
            "манифест не читается: " + r.error().cause->message + ": " + r.error().cause->message);
}

TEST_F(FeedTest, RedirectsAreFollowed) {
  publish();
  ts::write_file(server.root() / "moved/manifest.json", kManifest);
  // A relative Location resolves against the same server.
  server.set_fault("/feed/manifest.json", {.status = 302, .headers = {{"Location", "/moved/manifest.json"}}});
  auto r = fetch(client());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(server.count("GET /moved/manifest.json"), 1u);

  // A status error names the URL that answered it.
  server.set_fault("/feed/manifest.json",
                   {.status = 301, .headers = {{"Location", "/nowhere/manifest.json"}}});
  auto gone = fetch(client());
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(),
            "HTTP status client error (404 Not Found) for url (" + server.url("nowhere/manifest.json") + ")");

  // A redirect to itself never ends, so the client gives up with a redirect error under the
  // original URL.
  server.set_fault("/feed/manifest.json", {.status = 302, .headers = {{"Location", "/feed/manifest.json"}}});
  auto loop = fetch(client());
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().message, feed + "manifest.json");
  EXPECT_TRUE(loop.error().cause->message.starts_with("error following redirect for url ("))
      << loop.error().text();
}

TEST_F(FeedTest, ReadTimeoutIsAWaitForTheNextBytes) {
  publish();
  // Slow but steady: never a 1-second gap, so it is not cut off however long it takes in total.
  server.set_fault("/feed/manifest.json", {.trickle_bytes = 40, .trickle_interval_s = 0.3});
  auto slow = fetch(client(1));
  ASSERT_TRUE(slow) << slow.error().text();
  // Silent for longer than the read time-out before the head.
  server.set_fault("/feed/manifest.json", {.delay_s = 3});
  auto stalled = fetch(client(1));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().message, feed + "manifest.json");
  EXPECT_EQ(stalled.error().cause->message, "error sending request for url (" + feed + "manifest.json)");
}

TEST(FeedTls, VerifiesAgainstTrustedRoots) {
  test_signing::KeyPair keys;
  ts::FeedServer server({.tls = true});
  ts::write_file(server.root() / "feed/manifest.json", kManifest);
  ts::write_file(server.root() / "feed/manifest.json.sig", keys.sign(kManifest));
  const std::string feed = server.url("feed/");
  ASSERT_EQ(feed.substr(0, 8), "https://");

  // The variable is saved here and restored at the end, whether or not it was set before.
  const char* old = std::getenv("SSL_CERT_FILE");
  const std::string saved = old ? old : "";
  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = engine::fetch_manifest(client(), feed, keys.public_text());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().cause->message, "error sending request for url (" + feed + "manifest.json)");
  // The handshake fails before any request line reaches the server, so its log stays empty.
  EXPECT_EQ(server.count("GET /feed/manifest.json"), 0u);

  ts::FeedServer::trust_test_ca();
  // One client from several threads at once: shared connections, DNS and TLS sessions.
  const net::HttpClient shared = client();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  // 6 threads times 5 fetches makes the 30 successes expected below.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i)
        if (engine::fetch_manifest(shared, feed, keys.public_text())) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
  if (old)
    ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  else
    ::unsetenv("SSL_CERT_FILE");
}

TEST(Feed, ChunkObjectPaths) {
  const std::string h = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  // The directory is the hash's first two bytes, e.g. "af" for this hash.
  EXPECT_EQ(engine::chunk_object_path(h), "chunks/af/" + h + ".zst");
  EXPECT_EQ(engine::chunk_object_url("https://x.example/downloads/g/", h),
            "https://x.example/downloads/g/chunks/af/" + h + ".zst");
  // Fewer than two bytes gives "00". So does a pair that would split a character, as in "aé"; a
  // two-byte "é" is used as it stands.
  EXPECT_EQ(engine::chunk_object_path("a"), "chunks/00/a.zst");
  EXPECT_EQ(engine::chunk_object_path(""), "chunks/00/.zst");
  EXPECT_EQ(engine::chunk_object_path("ab"), "chunks/ab/ab.zst");
  EXPECT_EQ(engine::chunk_object_path("aé"), "chunks/00/aé.zst");  // the third byte continues "é"
  EXPECT_EQ(engine::chunk_object_path("éa"), "chunks/é/éa.zst");
}

}  // namespace
