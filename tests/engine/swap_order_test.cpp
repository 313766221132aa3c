// A job's files reach the disk in the order that survives a power cut: every part file's bytes
// before the first part is renamed over its target, then the renames, then "installed.json"
// (synced before its own rename). Seen from outside, in the system calls that strace records of a
// real job against a real feed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include "tests/engine/install_fixture.h"

namespace {

using namespace install_fixture;

// Run by the tests below under strace: one job from the feed, the folder and the key the
// environment names.
TEST(SwapOrderJob, DISABLED_RunOneJob) {
  const char* url = std::getenv("QX_TEST_FEED_URL");
  const char* dir = std::getenv("QX_TEST_GAME_DIR");
  const char* key = std::getenv("QX_TEST_FEED_KEY");
  ASSERT_TRUE(url && dir && key);
  auto client = net::make_http_client(
      {.user_agent = "TarvessinLauncher/0.1.0", .connect_timeout_s = 15, .read_timeout_s = 60});
  ASSERT_TRUE(client);
  auto callback = std::make_shared<const engine::ProgressCallback>(
      [](std::string_view, std::uint64_t, std::uint64_t, std::uint64_t) {});
  auto r = engine::install_game(url, dir, false, callback, std::make_shared<std::atomic<bool>>(false),
                                *client, key);
  ASSERT_TRUE(r) << r.error().text();
  engine::wait_for_background_removals();
}

struct Call {
  std::string name;  // the system call
  std::string args;  // as strace -y prints them: a descriptor with its path, "3</a/b>"
};

// The calls in the order they took effect: a rename when it begins, anything else when it has
// returned 0. strace splits a call that another thread's call interrupts into an "<unfinished ...>"
// line and a "<... resumed>" line.
std::vector<Call> calls_of(const std::string& log) {
  static const std::regex whole(R"(^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  static const std::regex begun(R"(^(\d+)\s+(\w+)\((.*) <unfinished \.\.\.>$)");
  static const std::regex resumed(R"(^(\d+)\s+<\.\.\. (\w+) resumed>(.*)\)\s+=\s+(-?\d+).*$)");
  std::vector<Call> out;
  std::map<std::string, Call> open;  // by thread
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, whole)) {
      if (m[4] == "0") out.push_back({m[2], m[3]});
    } else if (std::regex_match(l, m, begun)) {
      Call c{m[2], m[3]};
      if (c.name.starts_with("rename")) out.push_back(c);
      open[m[1]] = std::move(c);
    } else if (std::regex_match(l, m, resumed)) {
      Call c = open[m[1]];
      open.erase(m[1]);
      if (m[4] == "0" && !c.name.starts_with("rename")) out.push_back({c.name, c.args + m[3].str()});
    }
  }
  return out;
}

// The path of a file-data sync ("fdatasync(5</g/a.qxpart>)"), or nothing for another call.
std::optional<std::string> synced_path(const Call& c) {
  if (c.name != "fdatasync" && c.name != "fsync") return std::nullopt;
  const std::size_t open = c.args.find('<');
  if (open == std::string::npos || !c.args.ends_with(">")) return std::nullopt;
  return c.args.substr(open + 1, c.args.size() - open - 2);
}

// The source and target paths of a rename ("renameat(3</g/data>, "a.qxpart", 3</g/data>, "a")"),
// or nothing for another call.
std::optional<std::pair<std::string, std::string>> renamed_paths(const Call& c) {
  if (!c.name.starts_with("rename")) return std::nullopt;
  static const std::regex args(R"re(^\d+<([^>]*)>, "([^"]*)", \d+<([^>]*)>, "([^"]*)".*$)re");
  std::smatch m;
  if (!std::regex_match(c.args, m, args)) return std::nullopt;
  return std::pair{m[1].str() + "/" + m[2].str(), m[3].str() + "/" + m[4].str()};
}

// What the traced job did, checked against the order: every part renamed, each synced before
// the first part's rename, and "installed.json" synced and renamed after the last; a text that
// says what is out of order, or "in order".
std::string order_of(const std::vector<Call>& calls, const fs::path& game, std::size_t parts) {
  std::set<std::string> synced_parts;
  std::optional<std::size_t> first_part_rename, last_part_rename, state_rename;
  std::set<std::string> renamed_parts;
  bool state_synced = false;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (auto p = synced_path(calls[i])) {
      if (p->ends_with(".qxpart") && !first_part_rename) synced_parts.insert(*p);
      if (*p == (game / ".tarvessin/installed.json.tmp").string()) state_synced = true;
    }
    if (auto r = renamed_paths(calls[i])) {
      if (r->first.ends_with(".qxpart")) {
        if (!synced_parts.contains(r->first)) return r->first + " is renamed before it was synced";
        if (!first_part_rename) first_part_rename = i;
        last_part_rename = i;
        renamed_parts.insert(r->first);
      }
      if (r->second == (game / ".tarvessin/installed.json").string()) {
        if (!state_synced) return "installed.json is renamed before it was synced";
        state_rename = i;
      }
    }
  }
  if (renamed_parts.size() != parts)
    return std::to_string(renamed_parts.size()) + " parts renamed of " + std::to_string(parts);
  if (!state_rename) return "installed.json is not written";
  if (*state_rename < *last_part_rename) return "installed.json is written before the last rename";
  return "in order";
}

class SwapOrder : public Install {
 protected:
  // Runs one job under strace; the calls it made.
  std::vector<Call> traced_job() {
    const fs::path log = tmp / "strace.log";
    auto r = ts::run({"strace", "-f", "-qq", "-y", "-o", log.string(), "-e",
                      "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2,unlink,unlinkat",
                      ts::bin("engine_tests").string(), "--gtest_filter=SwapOrderJob.DISABLED_RunOneJob",
                      "--gtest_also_run_disabled_tests"},
                     {.env_set = {{"QX_TEST_FEED_URL", url},
                                  {"QX_TEST_GAME_DIR", dir.string()},
                                  {"QX_TEST_FEED_KEY", key().public_text},
                                  // The sanitizer build's leak check cannot run under a tracer.
                                  {"ASAN_OPTIONS", "detect_leaks=0"}}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return calls_of(ts::read_file(log));
  }

  // Runs one job under strace and checks the order of what it did.
  void job_in_order(std::size_t parts) {
    const std::vector<Call> calls = traced_job();
    EXPECT_EQ(order_of(calls, fs::canonical(dir), parts), "in order");
    expect_tree_equals_source();
  }
};

// Part files written chunk by chunk (a large file, and one file's chunk used twice) and part files
// that are the stored chunk under a second name (the small files), in a fresh install and in an
// update that rebuilds files partly from their own old bytes.
TEST_F(SwapOrder, EveryPartIsOnTheDiskBeforeTheFirstSwapAndTheRecordComesLast) {
  const std::string shared = random_bytes(300 << 10, 21);
  ts::write_file(src / "game.bin", random_bytes(9 << 20, 22));
  ts::write_file(src / "data/a.pak", shared);
  ts::write_file(src / "copy/a.pak", shared);
  ts::write_file(src / "data/b.pak", random_bytes(200 << 10, 23));
  publish("1.0");
  SCOPED_TRACE("install");
  job_in_order(4);

  std::string game = ts::read_file(src / "game.bin");
  game[game.size() / 2] ^= 0x5a;
  ts::write_file(src / "game.bin", game);
  ts::write_file(src / "data/b.pak", random_bytes(200 << 10, 24));
  publish("2.0");
  SCOPED_TRACE("update");
  job_in_order(2);
}

}  // namespace

namespace {

// The chunk store is never synced, so once a job has succeeded, the store files whose bytes are
// still only in memory are deleted where they lie before the job ends, and their pages are never
// written; none of them is left to the deletion in the background (which works in a folder it
// renamed to "removing.<pid>.<n>").
TEST_F(SwapOrder, AStoreThatNeverReachedTheDiskIsDeletedBeforeTheJobEnds) {
  ts::write_file(src / "game.bin", random_bytes(9 << 20, 31));
  ts::write_file(src / "data/a.pak", random_bytes(300 << 10, 32));
  publish("1.0");
  const std::vector<Call> calls = traced_job();
  expect_tree_equals_source();
  const std::string store = (fs::canonical(dir) / ".tarvessin/chunks").string();
  static const std::regex unlinked(R"re(^\d+<([^>]*)>, "([0-9a-f]{64})".*$)re");
  std::set<std::string> in_place, later;
  for (const Call& c : calls) {
    std::smatch m;
    if (c.name != "unlinkat" || !std::regex_match(c.args, m, unlinked)) continue;
    (m[1] == store ? in_place : later).insert(m[2]);
  }
  std::set<std::string> chunks;
  for (const engine::FileEntry& f : feed_manifest().files)
    for (const engine::Chunk& c : f.chunks) chunks.insert(c.hash.text());
  ASSERT_GE(chunks.size(), 3u);
  EXPECT_EQ(in_place, chunks);
  EXPECT_TRUE(later.empty()) << later.size() << " store files deleted in the background";
}

}  // namespace
