#include "engine/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/feed.h"
#include "engine/installed.h"
#include "engine/manifest.h"
#include "engine/uninstall.h"
#include "tests/engine/content_fixture.h"
#include "tests/engine/install_fixture.h"
#include "tests/engine/rename_watch.h"
#include "tests/support/feed_server.h"
#include "tests/support/make_feed.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using content_fixture::random_bytes;
using install_fixture::Event;
using install_fixture::Install;
using install_fixture::key;

TEST_F(Install, AFreshInstallGivesTheSourceTreeTheExactStateAndNoChunkStore) {
  const std::string shared = random_bytes(6 << 20, 1);
  ts::write_file(src / "game.bin", random_bytes(9 << 20, 2));
  ts::write_file(src / "data/a.pak", shared);
  ts::write_file(src / "data/copy/b.pak", shared);
  ts::write_file(src / "data/empty", "");
  ts::write_file(src / "readme.txt", "hello\n");
  publish("1.0");

  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "1.0");
  expect_tree_equals_source();
  const engine::Manifest m = feed_manifest();
  // The feed's manifest as served, then each file's size and modification time in nanoseconds,
  // in byte order of the paths.
  auto stamp = [&](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat((dir / path).c_str(), &st), 0) << path;
    const std::string ns = std::to_string(
        static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ull + st.st_mtim.tv_nsec);
    return "\"" + path + "\":{\"size\":" + std::to_string(st.st_size) + ",\"modified\":" + ns + "}";
  };
  EXPECT_EQ(ts::read_file(engine::installed_json_path(dir)),
            R"({"manifest":)" + ts::read_file(server.root() / "feed/manifest.json") + R"(,"stamps":{)" +
                stamp("data/a.pak") + "," + stamp("data/copy/b.pak") + "," + stamp("data/empty") + "," +
                stamp("game.bin") + "," + stamp("readme.txt") + "}}");
  EXPECT_FALSE(fs::exists(engine::chunk_store_dir(dir)));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "game.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((dir / "readme.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Every distinct chunk once, shared ones included.
  std::set<std::string> distinct;
  for (const auto& f : m.files)
    for (const auto& c : f.chunks) distinct.insert(c.hash.text());
  const auto requested = chunk_requests();
  EXPECT_EQ(requested.size(), distinct.size());
  EXPECT_EQ(std::set<std::string>(requested.begin(), requested.end()).size(), distinct.size());

  // Phases in order, each opened by a report with done 0; the download closes at its total.
  const std::vector<std::string> order = {"manifest", "scan", "download", "apply", "done"};
  std::size_t at = 0;
  std::string last;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const Event& e = events[i];
    if (e.phase != last) {
      while (at < order.size() && order[at] != e.phase) ++at;
      ASSERT_LT(at, order.size()) << "phase out of order: " << e.phase;
      if (e.phase != "done") {
        EXPECT_EQ(e.done, 0u) << e.phase;
      }
      last = e.phase;
    }
    if (e.phase == "manifest") {
      EXPECT_EQ(e.total, 0u);
    }
    if (i + 1 < events.size() && events[i + 1].phase == "apply" && e.phase != "apply") {
      EXPECT_EQ(e.phase, "download");
      EXPECT_EQ(e.done, e.total);
    }
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().phase, "done");
  EXPECT_EQ(events.back().done, events.back().total);
}

TEST_F(Install, AnUpdateFetchesOnlyTheChangedChunks) {
  std::string big = random_bytes(24 << 20, 3);
  ts::write_file(src / "game.bin", "v1");
  ts::write_file(src / "big.pak", big);
  publish("1.0");
  ASSERT_TRUE(install().has_value());
  const engine::Manifest before = feed_manifest();

  big[big.size() / 2] ^= 0x5a;
  ts::write_file(src / "big.pak", big);
  publish("1.1");
  const engine::Manifest after = feed_manifest();
  std::set<std::string> old_hashes, want;
  for (const auto& f : before.files)
    for (const auto& c : f.chunks) old_hashes.insert(c.hash.text());
  for (const auto& f : after.files)
    for (const auto& c : f.chunks)
      if (!old_hashes.contains(c.hash.text()))
        want.insert("GET /feed/" + engine::chunk_object_path(c.hash.text()));

  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "1.1");
  const auto got = chunk_requests();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
  EXPECT_EQ(got.size(), want.size());
  EXPECT_EQ(got.size(), 1u);
  expect_tree_equals_source();
}

TEST_F(Install, ARepairOfOneDamagedByteFetchesExactlyOneChunk) {
  ts::write_file(src / "game.bin", random_bytes(20 << 20, 4));
  ts::write_file(src / "other.pak", random_bytes(3 << 20, 5));
  publish("1.0");
  ASSERT_TRUE(install().has_value());
  std::string damaged = ts::read_file(dir / "game.bin");
  damaged[12345678] ^= 1;
  content_fixture::swap_content_keep_stamp(dir / "game.bin", damaged);

  // An update trusts the unchanged stamp; only a repair reads the file.
  ASSERT_TRUE(install(false).has_value());
  EXPECT_TRUE(chunk_requests().empty());
  auto r = install(true);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  // The damaged byte's chunk, which no other file holds.
  EXPECT_EQ(chunk_requests().size(), 1u);
  expect_tree_equals_source();
}

TEST_F(Install, AFailedManifestFetchLeavesTheDiskUntouched) {
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "HTTP status client error (404 Not Found) for url (" + url + "manifest.json)");
  EXPECT_FALSE(fs::exists(dir));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].phase, "manifest");
}

TEST_F(Install, NothingToDownloadStillAnnouncesAndClosesTheDownloadAtZero) {
  ts::write_file(src / "game.bin", "tiny");
  publish("2.0");
  ASSERT_TRUE(install().has_value());
  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, "2.0");
  EXPECT_TRUE(chunk_requests().empty());
  std::vector<Event> download;
  for (const auto& e : events)
    if (e.phase == "download") download.push_back(e);
  ASSERT_EQ(download.size(), 2u);
  for (const auto& e : download) {
    EXPECT_EQ(e.done, 0u);
    EXPECT_EQ(e.total, 0u);
  }
}

TEST_F(Install, ACancelAfterTheLastChunkStopsBeforeTheApplyAndTheNextRunFetchesNothing) {
  ts::write_file(src / "game.bin", random_bytes(5 << 20, 6));
  publish("1.0");
  on_event = [this](const Event& e) {
    if (e.phase == "download" && e.total > 0 && e.done == e.total) *cancel = true;
  };
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cancelled");
  EXPECT_EQ(events.back().phase, "download");
  EXPECT_FALSE(fs::exists(dir / "game.bin"));
  EXPECT_FALSE(fs::is_empty(engine::chunk_store_dir(dir)));

  on_event = nullptr;
  *cancel = false;
  r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_TRUE(chunk_requests().empty());
  expect_tree_equals_source();
}

TEST_F(Install, ACancelAfterTheManifestTouchesNothing) {
  ts::write_file(src / "game.bin", "x");
  publish("1.0");
  *cancel = true;
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "cancelled");
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(Install, AStateFolderThatCannotBeMadeNamesTheInstallFolder) {
  ts::write_file(src / "game.bin", "x");
  publish("1.0");
  ts::write_file(dir, "a file where the folder should be");
  auto r = install();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), dir.string() + ": Not a directory (os error 20)");
}

}  // namespace

namespace {

// Links planted inside the install folder, by anyone who can write it: every step reaches the
// folder's paths without following one. A link where the game needs a folder or a file is replaced
// by the real thing, the uninstall removes links and never their targets, and what lies outside
// stays exactly as it was.
TEST_F(Install, PlantedLinksAreNeverFollowed) {
  enum class Step { Install, Update, Repair, Uninstall };
  struct Case {
    const char* name;
    const char* link;  // below the install folder
    bool to_file;      // the link's target: a file outside, else a folder outside
    Step step;
  };
  const Case cases[] = {
      {"install, data a link to a folder", "data", false, Step::Install},
      {"install, the state folder a link", ".tarvessin", false, Step::Install},
      {"install, a nested folder a link", "data/copy", false, Step::Install},
      {"update, data a link to a folder", "data", false, Step::Update},
      {"update, the state folder a link", ".tarvessin", false, Step::Update},
      {"update, installed.json a link", ".tarvessin/installed.json", true, Step::Update},
      {"update, a nested folder a link", "data/copy", false, Step::Update},
      {"update, a file a link", "data/a.pak", true, Step::Update},
      {"repair, data a link to a folder", "data", false, Step::Repair},
      {"repair, a file a link", "game.bin", true, Step::Repair},
      {"uninstall, data a link to a folder", "data", false, Step::Uninstall},
      {"uninstall, the state folder a link", ".tarvessin", false, Step::Uninstall},
      {"uninstall, a nested folder a link", "data/copy", false, Step::Uninstall},
      {"uninstall, a file a link", "game.bin", true, Step::Uninstall},
  };
  const fs::path outside = tmp / "outside";
  // What lies outside: names the game uses too, so that a write or a delete through the link
  // would show.
  auto plant_outside = [&] {
    fs::remove_all(outside);
    ts::write_file(outside / "a.pak", "theirs");
    ts::write_file(outside / "b.pak", "theirs too");
    ts::write_file(outside / "installed.json", "theirs as well");
    ts::write_file(outside / "file", "their file");
  };
  auto snapshot = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(outside))
      out[fs::relative(e.path(), outside).string()] = e.is_regular_file() ? ts::read_file(e.path()) : "/";
    return out;
  };
  auto plant_link = [&](const Case& c) {
    const fs::path at = dir / c.link;
    fs::remove_all(at);
    fs::create_directories(at.parent_path());
    fs::create_symlink(c.to_file ? outside / "file" : outside, at);
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(src);
    plant_outside();
    const auto before = snapshot();
    ts::write_file(src / "game.bin", random_bytes(300 << 10, 21));
    ts::write_file(src / "data/a.pak", random_bytes(200 << 10, 22));
    ts::write_file(src / "data/copy/b.pak", random_bytes(100 << 10, 23));
    ts::write_file(src / "readme.txt", "hello\n");
    publish("1.0");
    if (c.step == Step::Install) {
      plant_link(c);
    } else {
      ASSERT_TRUE(install().has_value());
      plant_link(c);
    }
    if (c.step == Step::Update) {
      ts::write_file(src / "data/a.pak", random_bytes(200 << 10, 24));
      ts::write_file(src / "data/copy/b.pak", random_bytes(100 << 10, 25));
      ts::write_file(src / "data/new.pak", random_bytes(100 << 10, 26));
      publish("1.1");
    }
    if (c.step == Step::Uninstall) {
      ASSERT_TRUE(engine::uninstall_game_files(dir).has_value());
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.link))) << "the link itself goes";
    } else {
      auto r = install(c.step == Step::Repair);
      ASSERT_TRUE(r.has_value()) << r.error().text();
      expect_tree_equals_source();
      EXPECT_FALSE(fs::is_symlink(dir / c.link));
      EXPECT_FALSE(fs::is_symlink(engine::state_dir(dir)));
      ASSERT_TRUE(engine::read_installed(dir));
      EXPECT_EQ(engine::read_installed(dir)->manifest.version, c.step == Step::Update ? "1.1" : "1.0");
    }
    EXPECT_EQ(snapshot(), before);
  }
}

// The install folder itself may be a link the player made: the game goes where it points.
TEST_F(Install, AnInstallFolderThatIsALinkIsUsedAsTheFolder) {
  ts::write_file(src / "game.bin", random_bytes(100 << 10, 27));
  ts::write_file(src / "data/a.pak", "a");
  publish("1.0");
  const fs::path real = tmp / "real";
  fs::create_directories(real);
  fs::create_symlink(real, dir);
  auto r = install();
  ASSERT_TRUE(r.has_value()) << r.error().text();
  expect_tree_equals_source();
  EXPECT_EQ(ts::read_file(real / "data/a.pak"), "a");
  ASSERT_TRUE(engine::uninstall_game_files(dir).has_value());
  EXPECT_TRUE(fs::is_symlink(dir));
  EXPECT_FALSE(fs::exists(real / "game.bin"));
}

// A job killed at any moment leaves a folder that the next update brings to the new version: the
// kill points are spread over the whole length of an update, and aimed into each of its phases
// (scan, download, apply: the assembly with its moved and copied chunks, the renames, the state
// write). A kill counts for the phase it ended only when it was ours: the killer marks the phase
// and then sends SIGKILL, both while it holds the lock that every change of phase takes, and the
// parent sees the marker and the child dead of that signal. A job that ended in any other way hits
// nothing, and must have finished (not failed, not hung). The test fails unless every phase was hit.
TEST_F(Install, AJobKilledAnywhereIsRepairedByTheNextUpdate) {
  const std::string shared = random_bytes(300 << 10, 11);
  ts::write_file(src / "game.bin", random_bytes(9 << 20, 12));
  ts::write_file(src / "data/a.pak", shared);
  ts::write_file(src / "copy/a.pak", shared);
  ts::write_file(src / "data/b.pak", random_bytes(200 << 10, 13));
  ts::write_file(src / "gone.bin", random_bytes(100 << 10, 14));
  publish("1.0");
  ASSERT_TRUE(install());
  // The job's chunk store is still being deleted in the background, from the folder to be copied.
  engine::wait_for_background_removals();
  const fs::path pristine = tmp / "pristine";
  ASSERT_EQ(ts::run({"cp", "-a", dir.string(), pristine.string()}).exit_code, 0);
  // The largest file touched since it was installed: its stamp no longer matches, so the update
  // hashes it, and the scan lasts long enough for a kill to land in it.
  fs::last_write_time(pristine / "game.bin",
                      fs::last_write_time(pristine / "game.bin") - std::chrono::hours(1));

  // The new version: one chunk of the large file changed, small files changed, added (one of
  // them twice: copied for its first use, moved for its last) and removed.
  std::string game = ts::read_file(src / "game.bin");
  game[game.size() / 2] ^= 0x5a;
  ts::write_file(src / "game.bin", game);
  const std::string fresh = random_bytes(250 << 10, 15);
  ts::write_file(src / "data/a.pak", random_bytes(300 << 10, 16));
  ts::write_file(src / "data/d.pak", fresh);
  ts::write_file(src / "copy/d.pak", fresh);
  fs::remove(src / "gone.bin");
  publish("2.0");

  // The phases as the job goes through them: its reports, and within "apply" the renames of its
  // part files, then the state file's, whose temporary name is known.
  const std::string state_temp = fs::path(engine::INSTALLED_JSON_TMP).filename().string();
  struct Phases {
    std::string now = "before the manifest";
    std::string reported;
    int renames = 0;  // the parts' renames begun
    void report(const std::string& phase) {
      if (phase == reported) return;
      reported = now = phase;
    }
    // Ahead of a rename of `from` (a name in its folder): the state write lasts from its rename
    // until the next step renames anything (the store, on its way out) or the job reports again.
    void rename(std::string_view from, const std::string& state_temp) {
      if (from == state_temp) {
        now = "state write";
      } else if (from.ends_with(".qxpart") && (now == "apply" || now == "renames")) {
        now = "renames";
        ++renames;
      } else if (now == "state write") {
        now = "after the state write";
      }
    }
  };

  // How long an undisturbed update takes here and when its phases begin, to aim the kills.
  using Clock = std::chrono::steady_clock;
  std::map<std::string, Clock::duration> begins;
  Phases measured;
  fs::remove_all(dir);
  ASSERT_EQ(ts::run({"cp", "-a", pristine.string(), dir.string()}).exit_code, 0);
  auto t0 = Clock::now();
  std::mutex measuring;
  auto note = [&] { begins.try_emplace(measured.now, Clock::now() - t0); };
  on_event = [&](const Event& e) {
    std::lock_guard lock(measuring);
    measured.report(e.phase);
    note();
  };
  rename_watch::watcher() = [&](std::string_view from, bool before) {
    if (!before) return;
    std::lock_guard lock(measuring);
    measured.rename(from, state_temp);
    note();
  };
  ASSERT_TRUE(install());
  const auto span = Clock::now() - t0;
  on_event = nullptr;
  rename_watch::watcher() = nullptr;
  expect_tree_equals_source();
  const int part_renames = measured.renames;
  ASSERT_GE(part_renames, 2);
  const std::vector<std::string> claimed = {"scan", "download", "apply", "renames", "state write"};
  for (const std::string& p : claimed) ASSERT_TRUE(begins.contains(p)) << p;
  ASSERT_TRUE(begins.contains("done"));
  // A phase lasts until the next one begins.
  auto length = [&](const std::string& p) {
    Clock::duration next = span;
    for (const auto& [q, at] : begins)
      if (at > begins[p] && at < next) next = at;
    return next - begins[p];
  };

  std::set<std::string> hit;
  std::uint64_t seed = 0x2545f4914f6cdd1d;
  auto fraction = [&] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return static_cast<double>(seed % 1000) / 1000.0;
  };
  auto missing = [&] {
    std::vector<std::string> out;
    for (const std::string& p : claimed)
      if (!hit.contains(p)) out.push_back(p);
    return out;
  };
  // Every sixth round anywhere in the update (or just after it), the others aimed at the phases in
  // turn; then more aimed at a phase no kill has hit yet, should timing have missed it (a short
  // phase on a busy machine): those kill as the phase begins.
  for (int round = 0; round < 18 || (round < 48 && !missing().empty()); ++round) {
    std::string aim;
    if (round >= 18)
      aim = missing().front();
    else if (round % 6 != 0)
      aim = claimed[static_cast<std::size_t>(round % 6 - 1)];
    // Nothing of the last job may still run in the background, in the folder or when this
    // process forks.
    engine::wait_for_background_removals();
    fs::remove_all(dir);
    ASSERT_EQ(ts::run({"cp", "-a", pristine.string(), dir.string()}).exit_code, 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
    // Anywhere: a timer from the start. Scan, download, apply: a timer started as the phase
    // begins, somewhere within its usual length. In the renames and the state write the moments
    // that matter are single calls: the kill comes ahead of a chosen part's rename (after at least
    // one), or ahead of or just after the state file's rename.
    const bool timed = aim.empty() || (aim != "renames" && aim != "state write");
    const bool at_its_start = round >= 18;
    const auto after = std::chrono::duration_cast<Clock::duration>(
        aim.empty() ? span * fraction() * 1.2 : length(aim) * fraction() * 0.9);
    const int kill_at_rename = 2 + static_cast<int>(fraction() * (part_renames - 1));
    const bool kill_after_state_rename = fraction() < 0.5;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::mutex lock;
      Phases phases;
      auto tell = [&](const std::string& line) {
        [[maybe_unused]] ssize_t n = ::write(pipe_fds[1], line.data(), line.size());
      };
      // With the lock held, so that the phase cannot move on between the marker and the kill.
      auto kill_here = [&] {
        tell("killed in " + phases.now + "\n");
        ::kill(::getpid(), SIGKILL);
        for (;;) ::pause();
      };
      auto start_timer = [&] {
        std::thread([&, after] {
          std::this_thread::sleep_for(after);
          std::lock_guard held(lock);
          kill_here();
        }).detach();
      };
      if (aim.empty()) start_timer();
      on_event = [&](const Event& e) {
        std::lock_guard held(lock);
        const std::string was = phases.now;
        phases.report(e.phase);
        if (phases.now == was || phases.now != aim || !timed) return;
        if (at_its_start) kill_here();
        start_timer();
      };
      rename_watch::watcher() = [&](std::string_view from, bool before) {
        std::lock_guard held(lock);
        if (before) phases.rename(from, state_temp);
        if (aim == "renames" && before && phases.now == "renames" && phases.renames == kill_at_rename)
          kill_here();
        if (aim == "state write" && from == state_temp && before != kill_after_state_rename) kill_here();
      };
      auto r = install();
      // Held to the end, so that a timer cannot kill a job that has already finished.
      std::lock_guard held(lock);
      tell(r ? "finished\n" : "failed: " + r.error().text() + "\n");
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    // What the child tells, until it ends; a child that takes a minute is killed as hung.
    std::string told;
    bool hung = false;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd p{pipe_fds[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        hung = true;
        break;
      }
      char buf[256];
      const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
      if (n <= 0) break;
      told.append(buf, static_cast<std::size_t>(n));
    }
    if (hung) ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    const std::string ending = told.empty() ? "nothing told" : told.substr(0, told.size() - 1);
    const std::string way = "round " + std::to_string(round) + " (aimed at " +
                            (aim.empty() ? "anywhere" : aim) + "): " + (hung ? "hung, then killed" : ending);
    if (!hung && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL && ending.starts_with("killed in ")) {
      hit.insert(ending.substr(10));
    } else {
      // Not killed by us: the job must have run to its end.
      EXPECT_TRUE(!hung && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ending == "finished") << way;
    }

    auto r = install();
    ASSERT_TRUE(r) << way << ": " << r.error().text();
    EXPECT_EQ(*r, "2.0");
    SCOPED_TRACE(way);
    expect_tree_equals_source();
    EXPECT_FALSE(fs::exists(engine::chunk_store_dir(dir)));
    const auto again = engine::read_installed(dir);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->manifest.version, "2.0");
  }
  std::string seen;
  for (const std::string& p : hit) seen += " " + p;
  EXPECT_TRUE(missing().empty()) << "no kill hit the phase " << missing().front() << "; kills hit:" << seen;
}

}  // namespace

namespace {

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

}  // namespace

TEST_F(Install, AnUpdateThatChangesNothingLeavesTheRecordAsItIsAndAnythingElseRewritesIt) {
  // The record is replaced by a rename, so a new inode tells a rewrite. Whatever the path taken,
  // the record afterwards is the one a rewrite would give, and the phases are announced alike.
  struct Case {
    const char* name;
    std::function<void()> between;
    bool rewritten;
  };
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, false},
      {"a new version of the same files", [this] { publish("1.1"); }, true},
      {"a file written again with the same bytes",
       [this] {
         const fs::path f = dir / "data/a.pak";
         ts::write_file(f, ts::read_file(f));
         struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::remove_all(src, ec);
    ts::write_file(src / "game.bin", std::string(300'000, 'g'));
    ts::write_file(src / "data/a.pak", std::string(200'000, 'a'));
    publish("1.0");
    ASSERT_TRUE(install().has_value());
    c.between();
    const fs::path record = engine::installed_json_path(dir);
    const ino_t before = inode_of(record);
    fs::create_directories(engine::chunk_store_dir(dir));
    auto r = install();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(inode_of(record) != before, c.rewritten);
    EXPECT_FALSE(fs::exists(engine::chunk_store_dir(dir)));
    const auto want = engine::installed_from(dir, feed_manifest());
    EXPECT_EQ(ts::read_file(record), engine::installed_json_text(want));
    std::vector<std::string> phases;
    for (const Event& e : events)
      if (phases.empty() || phases.back() != e.phase) phases.push_back(e.phase);
    EXPECT_EQ(phases, (std::vector<std::string>{"manifest", "scan", "download", "apply", "done"}));
    // Nothing is rebuilt in any of them: the apply step announces 0 of 0, and ends with 0 of 0.
    std::vector<std::pair<std::string, std::uint64_t>> last;
    for (const Event& e : events)
      if (e.phase == "apply" || e.phase == "done") last.emplace_back(e.phase, e.done + e.total);
    EXPECT_EQ(last, (std::vector<std::pair<std::string, std::uint64_t>>{{"apply", 0}, {"done", 0}}));
    expect_tree_equals_source();
  }
}
