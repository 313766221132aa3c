/*
 * Tests the platform socket layer on real local sockets. connect_at binds a listener at a path,
 * connects a new client and accepts the server end, reporting each failed step through EXPECT and
 * leaving the later descriptors empty. The tests use the pair to check long paths, peer user
 * checks, non-blocking sends and receives, end of stream, a full buffer and a peer that has gone.
 */
#include "platform/local_socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::TempDir;

struct Pair {
  platform::Fd listener, client, server;
};

Pair connect_at(const fs::path& path) {
  Pair p;
  auto addr = platform::SocketPath::of(path);
  EXPECT_TRUE(addr) << addr.error().text();
  if (!addr) return p;
  auto listener = addr->listen(4);
  EXPECT_TRUE(listener) << listener.error().text();
  if (!listener) return p;
  p.listener = std::move(*listener);
  auto client = platform::new_socket();
  EXPECT_TRUE(client);
  if (!client) return p;
  auto connected = addr->connect(*client);
  EXPECT_TRUE(connected) << connected.error().text();
  p.client = std::move(*client);
  auto accepted = platform::accept_connection(p.listener.get());
  // accept_connection gives an optional descriptor inside a result: an error is the outer failure,
  // and no waiting connection is an empty inner value.
  EXPECT_TRUE(accepted && *accepted);
  if (accepted && *accepted) p.server = std::move(**accepted);
  return p;
}

// The guard's socket lives in a folder whose path may be longer than a socket address holds.
TEST(LocalSocket, ConnectsAtAPathOfAnyLength) {
  TempDir tmp;
  // The second folder adds 150 characters, making the path longer than the 108-byte sun_path of a
  // Linux socket address.
  for (const fs::path& folder : {tmp.path(), tmp / std::string(150, 'd')}) {
    SCOPED_TRACE(folder.native().size());
    fs::create_directories(folder);
    const fs::path path = folder / "instance.sock";
    Pair p = connect_at(path);
    ASSERT_TRUE(p.server.valid());
    EXPECT_TRUE(fs::is_socket(path));
    EXPECT_TRUE(platform::peer_is_same_user(p.server.get()));
    EXPECT_TRUE(platform::peer_is_same_user(p.client.get()));
  }
}

TEST(LocalSocket, SendAndReceiveNeverBlock) {
  TempDir tmp;
  Pair p = connect_at(tmp / "instance.sock");
  ASSERT_TRUE(p.server.valid());
  char buf[16];

  // Nothing waits: neither a connection nor a byte, and a wait ends at its deadline.
  auto none = platform::accept_connection(p.listener.get());
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // With no data yet, receive_some gives an empty inner value, which is distinct from end of
  // stream, a count of 0.
  auto nothing = platform::receive_some(p.server.get(), buf, sizeof buf);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
  EXPECT_FALSE(platform::wait_ready(p.server.get(), platform::Readiness::Readable,
                                    std::chrono::steady_clock::now() + 50ms));

  EXPECT_EQ(platform::send_some(p.client.get(), "hello"), 5u);
  platform::end_sending(p.client.get());
  EXPECT_TRUE(platform::wait_ready(p.server.get(), platform::Readiness::Readable,
                                   std::chrono::steady_clock::now() + 5s));
  auto got = platform::receive_some(p.server.get(), buf, sizeof buf);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::string(buf, **got), "hello");
  // After end_sending on the client, the next read returns 0 bytes, the end of the stream.
  auto end = platform::receive_some(p.server.get(), buf, sizeof buf);
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u);

  // A full socket takes nothing more at once instead of blocking.
  const std::string block(1 << 16, 'x');
  std::size_t sent = 0;
  // At most 1000 blocks of 64 KiB are offered; the loop stops at the first send that takes 0
  // bytes, which means the buffer is full, so the send after it must also take 0.
  for (int i = 0; i < 1000; ++i) {
    auto n = platform::send_some(p.server.get(), block);
    ASSERT_TRUE(n) << n.error().text();
    if (*n == 0) break;
    sent += *n;
  }
  EXPECT_EQ(platform::send_some(p.server.get(), block), 0u);
  EXPECT_GT(sent, 0u);

  // A peer that has gone is an error, never a signal that ends the process.
  p.client.reset();
  auto gone = platform::send_some(p.server.get(), "late");
  EXPECT_FALSE(gone);
}

TEST(LocalSocket, NobodyListeningIsAnError) {
  TempDir tmp;
  auto addr = platform::SocketPath::of(tmp / "instance.sock");
  ASSERT_TRUE(addr);
  auto socket = platform::new_socket();
  ASSERT_TRUE(socket);
  auto connected = addr->connect(*socket);
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().os_errno, ENOENT);
}

}  // namespace
