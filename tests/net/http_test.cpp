/*
 * Tests the HTTP client against a local test server. It covers client options (user agent, connect
 * and read time-outs), http_get with its head callback followed by body-block callbacks, status
 * checks, and stopping a transfer from a callback. It also covers HttpMulti, which starts
 * transfers and advances them only while run is called. set_fault makes the server answer late,
 * stall, trickle or return an error status, and server.records() shows the request headers it
 * received.
 */
#include "net/http.h"
#include "net/http_multi.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <stdexcept>

#include <string>
#include <vector>

#include "tests/support/feed_server.h"
#include "tests/support/suite_server.h"
#include "tests/support/test_support.h"

namespace {

namespace ts = testing_support;

// The fixture comes from SuiteServerTest, which supplies the local server and its root folder.
class HttpTest : public ts::SuiteServerTest {
 protected:
  // GET through `c`, collecting what the callbacks saw.
  struct Seen {
    int head_calls = 0;
    net::HttpResponse head;
    std::string body;
    int blocks = 0;
  };
  // Both callbacks return true, so the transfer always runs to its end.
  base::Result<net::HttpResponse> get(const net::HttpClient& c, net::HttpRequest req, Seen& seen) {
    return net::http_get(
        c, req,
        [&](const net::HttpResponse& h) {
          ++seen.head_calls;
          seen.head = h;
          return true;
        },
        [&](std::span<const std::uint8_t> b) {
          ++seen.blocks;
          seen.body.append(reinterpret_cast<const char*>(b.data()), b.size());
          return true;
        });
  }
};

TEST_F(HttpTest, UserAgentOnlyWhenConfigured) {
  ts::write_file(server.root() / "f", "x");
  // The numeric options are the connect and read time-outs in seconds, as the time-out tests below
  // use them: the second bounds connecting, the third bounds silence while reading.
  auto with = net::make_http_client({std::string("TarvessinLauncher/0.1.0"), 15, 60});
  auto without = net::make_http_client({});
  ASSERT_TRUE(with && without);
  Seen a, b;
  ASSERT_TRUE(get(*with, {.url = server.url("f")}, a));
  ASSERT_TRUE(get(*without, {.url = server.url("f"), .headers = {"X-Probe: 1"}}, b));
  const auto records = server.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].headers.at("user-agent"), "TarvessinLauncher/0.1.0");
  EXPECT_FALSE(records[1].headers.contains("user-agent"));
  EXPECT_EQ(records[1].headers.at("x-probe"), "1");
  // The body arrives as served, never re-encoded.
  EXPECT_FALSE(records[0].headers.contains("accept-encoding"));
}

TEST_F(HttpTest, StreamsTheBodyAfterTheHead) {
  // Each byte is i*7 wrapped to a char, so a dropped or reordered block changes the body. At 300
  // 000 bytes the body must arrive in more than one block.
  std::string big(300'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ts::write_file(server.root() / "big.bin", big);
  auto c = net::make_http_client({});
  Seen seen;
  auto r = get(*c, {.url = server.url("big.bin")}, seen);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->content_length, big.size());
  EXPECT_EQ(seen.head_calls, 1);
  EXPECT_EQ(seen.head.status, 200);
  EXPECT_EQ(seen.body, big);
  EXPECT_GT(seen.blocks, 1);
}

TEST_F(HttpTest, StatusHandedToTheCallerWhenAsked) {
  auto c = net::make_http_client({});
  server.set_fault("/missing", {.status = 404, .body = "nothing here"});
  Seen raw;
  // With error_for_status false, a 404 is returned as an ordinary response with its body
  // delivered.
  auto r = get(*c, {.url = server.url("missing"), .error_for_status = false}, raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(raw.body, "nothing here");

  Seen checked;
  // With the default status check, the error comes before the head callback, so neither callback
  // ever runs.
  auto e = get(*c, {.url = server.url("missing")}, checked);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(),
            "HTTP status client error (404 Not Found) for url (" + server.url("missing") + ")");
  EXPECT_EQ(e.error().http_status, 404);
  EXPECT_EQ(checked.head_calls, 0);
  EXPECT_TRUE(checked.body.empty());
}

TEST_F(HttpTest, CallbacksStopTheTransfer) {
  ts::write_file(server.root() / "f", std::string(100'000, 'x'));
  auto c = net::make_http_client({});
  net::HttpRequest req{.url = server.url("f")};
  // A false return from either callback ends the call with "cancelled".
  auto by_data = net::http_get(*c, req, {}, [](std::span<const std::uint8_t>) { return false; });
  ASSERT_FALSE(by_data);
  EXPECT_EQ(by_data.error().text(), "cancelled");

  auto by_head = net::http_get(*c, req, [](const net::HttpResponse&) { return false; }, {});
  ASSERT_FALSE(by_head);
  EXPECT_EQ(by_head.error().text(), "cancelled");

  // stop_transfer_with replaces "cancelled" with the given error, whose text reads wrapper first,
  // then cause.
  auto own = net::http_get(*c, req, {}, [](std::span<const std::uint8_t>) {
    net::stop_transfer_with(base::Error("too big").wrap("chunk refused"));
    return false;
  });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().text(), "chunk refused: too big");

  // The handle is fine for the next request after a stopped one.
  Seen seen;
  auto again = get(*c, req, seen);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(seen.body.size(), 100'000u);
}

// Every request of the client, single or on the multi interface.
enum class Via { Single, Multi };

// The same GET through either http_get or HttpMulti. The multi path calls run in 200 ms slices
// until the completion callback fills done, and a failure of start or run is returned as the
// result.
base::Result<net::HttpResponse> get_via(Via via, const net::HttpClient& c, const std::string& url,
                                        std::string& body) {
  auto append = [&](std::span<const std::uint8_t> b) {
    body.append(reinterpret_cast<const char*>(b.data()), b.size());
  };
  if (via == Via::Single)
    return net::http_get(c, {.url = url}, {}, [&](std::span<const std::uint8_t> b) {
      append(b);
      return true;
    });
  net::HttpMulti multi(c);
  std::optional<base::Result<net::HttpResponse>> done;
  auto id = multi.start(
      {.url = url},
      [&](std::span<const std::uint8_t> b) -> std::optional<base::Error> {
        append(b);
        return std::nullopt;
      },
      [&](base::Result<net::HttpResponse> r) { done = std::move(r); });
  if (!id) return base::fail(id.error());
  while (!done)
    if (auto r = multi.run(std::chrono::milliseconds(200)); !r) return base::fail(r.error());
  return std::move(*done);
}

class HttpReadTimeout : public HttpTest, public ::testing::WithParamInterface<Via> {};

TEST_P(HttpReadTimeout, ASlowButSteadyResponseIsReadToItsEnd) {
  // One byte every 1.5 s for 4.5 s in all, with a 3 s read time-out: never a gap of 3 s, though
  // fewer than one byte a second arrives over any 3 s window.
  ts::write_file(server.root() / "slow", "abcd");
  server.set_fault("/slow", {.trickle_bytes = 1, .trickle_interval_s = 1.5});
  // A read time-out of 3 s against a gap of 1.5 s between bytes.
  auto c = net::make_http_client({std::nullopt, 15, 3});
  std::string body;
  auto r = get_via(GetParam(), *c, server.url("slow"), body);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(body, "abcd");
}

TEST_P(HttpReadTimeout, SilenceLongerThanTheTimeOutFails) {
  auto c = net::make_http_client({std::nullopt, 15, 2});
  // Before the response head: the request fails.
  server.set_fault("/quiet-head", {.delay_s = 30, .body = "x"});
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  auto head = get_via(GetParam(), *c, server.url("quiet-head"), body);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error().text(),
            "error sending request for url (" + server.url("quiet-head") + "): operation timed out");
  // After the head: reading the body fails, with the bytes that came before it delivered.
  server.set_fault("/quiet-body", {.stall_s = 30, .body = "never"});
  auto mid = get_via(GetParam(), *c, server.url("quiet-body"), body);
  ASSERT_FALSE(mid);
  EXPECT_EQ(mid.error().text(),
            "error decoding response body for url (" + server.url("quiet-body") + "): operation timed out");
  // stall_s stops the server before any body byte, so the body stays empty.
  EXPECT_EQ(body, "");
  // A first block, then silence.
  server.set_fault("/quiet-later", {.trickle_bytes = 3, .trickle_interval_s = 30, .body = "abcdef"});
  auto later = get_via(GetParam(), *c, server.url("quiet-later"), body);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().text(),
            "error decoding response body for url (" + server.url("quiet-later") + "): operation timed out");
  // body is shared by all three requests; the earlier ones added nothing, so only the three
  // trickled bytes are there.
  EXPECT_EQ(body, "abc");
  // Each one waited for the time-out, not for the server's 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(45));
}

INSTANTIATE_TEST_SUITE_P(Requests, HttpReadTimeout, ::testing::Values(Via::Single, Via::Multi),
                         [](const auto& info) { return info.param == Via::Single ? "Single" : "Multi"; });

TEST_F(HttpTest, AnExceptionFromACallbackFailsOnlyThatCall) {
  ts::write_file(server.root() / "f", std::string(200'000, 'x'));
  auto c = net::make_http_client({});
  const net::HttpRequest req{.url = server.url("f")};
  // A callback's exception becomes the error of that one call, with the exception's message as its
  // text.
  auto from_data = net::http_get(*c, req, {}, [](std::span<const std::uint8_t>) -> bool {
    throw std::runtime_error("the body callback threw");
  });
  ASSERT_FALSE(from_data);
  EXPECT_EQ(from_data.error().text(), "the body callback threw");
  auto from_head = net::http_get(
      *c, req, [](const net::HttpResponse&) -> bool { throw std::length_error("the head callback threw"); },
      {});
  ASSERT_FALSE(from_head);
  EXPECT_EQ(from_head.error().text(), "the head callback threw");
  // The same thread's next request on the same client is whole.
  Seen seen;
  auto next = get(*c, req, seen);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(seen.body.size(), 200'000u);

  // On the multi interface, the other transfers of the same run go on.
  net::HttpMulti multi(*c);
  std::map<int, std::optional<base::Result<net::HttpResponse>>> done;
  std::map<int, std::size_t> bytes;
  // Three transfers share one multi, and only transfer 1 throws, on its first block.
  for (int i = 0; i < 3; ++i) {
    auto id = multi.start(
        req,
        [&, i](std::span<const std::uint8_t> b) -> std::optional<base::Error> {
          if (i == 1) throw std::runtime_error("transfer 1 threw");
          bytes[i] += b.size();
          return std::nullopt;
        },
        [&, i](base::Result<net::HttpResponse> r) { done[i] = std::move(r); });
    ASSERT_TRUE(id) << id.error().text();
  }
  while (multi.running() > 0) ASSERT_TRUE(multi.run(std::chrono::milliseconds(200)));
  ASSERT_EQ(done.size(), 3u);
  ASSERT_FALSE(*done[1]);
  EXPECT_EQ(done[1]->error().text(), "transfer 1 threw");
  for (int i : {0, 2}) {
    ASSERT_TRUE(*done[i]) << done[i]->error().text();
    EXPECT_EQ(bytes[i], 200'000u);
  }
}

TEST(HttpReason, StandardPhrases) {
  // The standard phrase replaces the server's reason for 404 and fills in the empty reason for
  // 502. The 499 code has no standard phrase in this table, so the server's own reason is kept.
  EXPECT_EQ(net::http_status_error(404, "Gone Fishing", "u").message,
            "HTTP status client error (404 Not Found) for url (u)");
  EXPECT_EQ(net::http_status_error(502, "", "u").message,
            "HTTP status server error (502 Bad Gateway) for url (u)");
  EXPECT_EQ(net::http_status_error(499, "Client Closed", "u").message,
            "HTTP status client error (499 Client Closed) for url (u)");
  EXPECT_EQ(net::http_status_error(599, "", "u").http_status, 599);
}

TEST(HttpConnect, ConnectTimeout) {
  // A listener that never accepts, its queue filled: further connection attempts get no answer.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed port lets the system choose a free one, which getsockname reads back below.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // A backlog of 0 plus three non-blocking connects fill the accept queue, so the client's
  // connection attempt gets no answer.
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof a;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  std::vector<int> fillers;
  for (int i = 0; i < 3; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(c);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/x";
  // A 1 s connect time-out. The top error names the URL, and the cause's message contains
  // "Timeout".
  auto c = net::make_http_client({std::nullopt, 1, 60});
  const auto start = std::chrono::steady_clock::now();
  auto r = net::http_get(*c, {.url = url}, {}, {});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "error sending request for url (" + url + ")");
  ASSERT_TRUE(r.error().cause);
  EXPECT_NE(r.error().cause->message.find("Timeout"), std::string::npos) << r.error().text();
  EXPECT_LT(waited, std::chrono::seconds(10));
  for (int f : fillers) ::close(f);
  ::close(listener);
}

}  // namespace
