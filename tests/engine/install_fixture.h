/*
 * Shared groundwork for the install tests: each test gets a feed server, a temporary folder
 * holding a source tree and the install folder, and helpers that publish the source as a signed
 * feed, run install_game against it and check the result. A test writes files under src, calls
 * publish, then install. install records every progress report in events and clears the server's
 * request log first, so chunk_requests and the phases seen belong to that one job only.
 * expect_tree_equals_source then compares the installed folder with src.
 */
#pragma once
// The install tests' fixture: a real feed server on 127.0.0.1, feeds built with the project's feed
// builder and a signing key made once per test program, a job run with every progress event kept.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/background_removal.h"
#include "engine/feed.h"
#include "engine/install.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/manifest_json.h"
#include "tests/engine/content_fixture.h"
#include "tests/support/feed_server.h"
#include "tests/support/make_feed.h"
#include "tests/support/test_support.h"

namespace install_fixture {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::random_bytes;

// The progress callback's fourth value is not kept.
struct Event {
  std::string phase;
  std::uint64_t done, total;
};

// A signing key made once for this test program; feeds are built with the project's feed builder.
struct Key {
  ts::TempDir dir;
  fs::path seed = dir / "seed";
  std::string public_text;
  Key() {
    auto g = ts::run({ts::bin("make-feed").string(), "--gen-key", seed.string()});
    // A failure throws rather than asserting, since this runs inside a static's initialisation;
    // the C++ rules then let the next call of key() try again.
    if (g.exit_code != 0) throw std::runtime_error(g.err);
    auto p = ts::run({ts::bin("make-feed").string(), "--public-key", "--key", seed.string()});
    if (p.exit_code != 0) throw std::runtime_error(p.err);
    public_text = p.out;
    // The printed key loses its trailing line ends before it is handed to install_game as text.
    while (!public_text.empty() && (public_text.back() == '\n' || public_text.back() == '\r'))
      public_text.pop_back();
  }
};

inline const Key& key() {
  static Key k;
  return k;
}

class Install : public ::testing::Test {
 protected:
  // A job's chunk store and leftover part files are deleted in the background after it ends;
  // the temporary folder goes only once that is over.
  void TearDown() override { engine::wait_for_background_removals(); }

  // Members are initialised in declaration order: server and tmp must come before url, src and
  // dir, which are built from them.
  ts::FeedServer server;
  ts::TempDir tmp;
  fs::path src = tmp / "src";
  fs::path dir = tmp / "Game";
  std::string url = server.url("feed/");
  std::vector<Event> events;
  std::function<void(const Event&)> on_event;
  // Shared with install_game; a test sets it to true, possibly from on_event while a job runs, to
  // cancel.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);

  void publish(const std::string& version, const std::string& exe = "game.bin") {
    auto r = ts::make_feed({key().seed, version, "2026-12-01", exe, src, server.root() / "feed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  engine::Manifest feed_manifest() {
    auto m = engine::parse_manifest_json(ts::read_file(server.root() / "feed/manifest.json"));
    // Throws because an ASSERT cannot return from a function that returns a value.
    if (!m) throw std::runtime_error(m.error().text());
    return *m;
  }

  base::Result<std::string> install(bool repair = false) {
    events.clear();
    auto client = net::make_http_client(
        {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
    if (!client) throw std::runtime_error(client.error().text());
    auto callback = std::make_shared<const engine::ProgressCallback>(
        [this](std::string_view phase, std::uint64_t done, std::uint64_t total, std::uint64_t) {
          events.push_back({std::string(phase), done, total});
          if (on_event) on_event(events.back());
        });
    server.clear_log();
    return engine::install_game(url, dir, repair, callback, cancel, *client, key().public_text);
  }

  std::multiset<std::string> chunk_requests() const {
    std::multiset<std::string> out;
    for (const auto& line : server.requests())
      if (line.starts_with("GET /feed/chunks/")) out.insert(line);
    return out;
  }

  void expect_tree_equals_source() {
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      const fs::path rel = fs::relative(e.path(), src);
      ASSERT_TRUE(fs::exists(dir / rel)) << rel;
      EXPECT_TRUE(ts::read_file(dir / rel) == ts::read_file(e.path())) << rel;
    }
    std::size_t installed = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tarvessin") {
        // The state folder's contents are not counted, since src has nothing like it; everything
        // else in dir must match a source file one for one.
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file()) ++installed;
    }
    std::size_t source = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) source += e.is_regular_file();
    EXPECT_EQ(installed, source);
  }
};

}  // namespace install_fixture
