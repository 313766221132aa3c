// The job commands end to end: launcher-cmd-test (the driver built with the test build's manifest
// key) against a real feed server, and the guards of every command that claims a flag.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "engine/feed.h"
#include "engine/installed.h"
#include "tests/core/env_guard.h"
#include "tests/core/fake_app.h"
#include "tests/support/feed_server.h"
#include "tests/support/make_feed.h"
#include "tests/support/test_support.h"

// The test process's environment, copied by spawn_driver as the base of the driver's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;
using ts::Fault;

// Makes repeatable pseudo-random file content. The seed is spread by a multiply and an add, then
// each byte is the low 8 bits of one xorshift step. The same seed reproduces the same bytes, and a
// new seed gives a file with different chunks.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t s = seed * 0x9e3779b97f4a7c15 + 7;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    out[i] = static_cast<char>(s);
  }
  return out;
}

// One line of the driver's output, read as JSON.
struct Line {
  std::string kind;  // "event", "ok", "error", "window", ...
  json::Value value;
  std::string event;  // for events: the name
  std::string text;   // the line as printed
};

// Each line must parse as a non-empty JSON object, and its first member's key becomes kind. For an
// event, the first member's text is the event name and the second member's value is the payload.
// Any other output line throws, which fails the test.
std::vector<Line> parse_lines(const std::string& out) {
  std::vector<Line> lines;
  for (const std::string& l : ts::lines(out)) {
    auto v = json::parse(l, {.positions = false});
    if (!v || !v->is_object() || v->members.empty()) throw std::runtime_error("not a driver line: " + l);
    Line line{v->members[0].first, v->members[0].second, "", l};
    if (line.kind == "event") {
      line.event = line.value.text;
      line.value = v->members[1].second;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Both the lookup and the number read are dereferenced, so key must be present and hold an
// unsigned integer.
std::uint64_t field(const json::Value& v, std::string_view key) {
  return *json::read_u64(*v.find(key));
}

// Fixture for driver runs. It holds a feed server, a temp home, src (the game tree to publish),
// dir (where glimmerdale installs) and a neighbour file in another data folder that no job may
// touch.
class Job : public ::testing::Test {
 protected:
  ts::FeedServer server;
  ts::TempDir home;
  fs::path src = home / "src";
  fs::path dir = home / ".local/share/Tarvessin Glimmerdale";
  fs::path neighbour = home / ".local/share/Neighbour/keep.txt";

  void SetUp() override { ts::write_file(neighbour, "not the launcher's"); }

  // Every driver run gets these variables: the temp home, its XDG folders, and QX_LAUNCHER_FEED
  // pointing at this server's feed/ path.
  std::map<std::string, std::string> env() const {
    return {{"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home / ".config").string()},
            {"XDG_DATA_HOME", (home / ".local/share").string()},
            {"QX_LAUNCHER_FEED", server.url("feed/")}};
  }

  // Publishes src as the given version into the server's feed folder, with game.bin as the
  // executable, under the test manifest seed. A failed ASSERT here returns only from this helper,
  // not from the test.
  void publish(const std::string& version) {
    auto r = ts::make_feed(
        {ts::test_manifest_seed(), version, "2026-12-01", "game.bin", src, server.root() / "feed"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Runs the driver to its end with this fixture's env() and collects its output and exit code.
  ts::RunResult driver(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ts::bin("launcher-cmd-test").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    ts::RunOptions opts;
    opts.env_set = env();
    return ts::run(argv, opts);
  }

  // The driver started with this test's environment, its standard output (and, when asked, its
  // standard input) a pipe of ours.
  struct Spawned {
    pid_t pid = -1;
    int out = -1;
    int in = -1;
  };
  // Builds argv and envp from the current environment, with env() entries overriding duplicates.
  // It then spawns the driver with stdout, and stdin if asked, on pipes. The pipes are O_CLOEXEC,
  // so the child keeps only its dup2'd copies. The parent closes the child's ends at once, so a
  // read of out reaches end of file when the driver exits, and closing in ends the driver's input.
  Spawned spawn_driver(const std::vector<std::string>& args, bool with_stdin) const {
    std::vector<std::string> strings = {ts::bin("launcher-cmd-test").string()};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : strings) argv.push_back(s.data());
    argv.push_back(nullptr);
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      if (auto eq = s.find('='); eq != std::string::npos) vars[s.substr(0, eq)] = s.substr(eq + 1);
    }
    for (auto& [k, v] : env()) vars[k] = v;
    std::vector<std::string> env_strings;
    for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    int out[2], in[2] = {-1, -1};
    if (pipe2(out, O_CLOEXEC) != 0 || (with_stdin && pipe2(in, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (with_stdin) posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    Spawned p;
    const int rc = posix_spawn(&p.pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    if (with_stdin) ::close(in[0]);
    if (rc != 0) throw std::runtime_error("spawn");
    p.out = out[0];
    p.in = in[1];
    return p;
  }

  // Runs the driver and kills it with SIGKILL at the first output line that `kill_at` accepts.
  // Gives true when it was killed there (false: it ended first).
  bool run_and_kill(const std::vector<std::string>& args, const std::function<bool(const Line&)>& kill_at) {
    // Reads output in 4 KiB chunks and splits complete lines from the buffer. Each line is parsed
    // and offered to kill_at until one accepts.
    const Spawned p = spawn_driver(args, false);
    std::string buffer;
    bool killed = false;
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(p.out, chunk, sizeof chunk);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t nl;
      // Parsing stops once the signal is sent. Reading still continues to end of file so the pipe
      // drains before waitpid reaps the driver.
      while (!killed && (nl = buffer.find('\n')) != std::string::npos) {
        auto lines = parse_lines(buffer.substr(0, nl + 1));
        buffer.erase(0, nl + 1);
        if (kill_at(lines.at(0))) {
          ::kill(p.pid, SIGKILL);
          killed = true;
        }
      }
    }
    ::close(p.out);
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    // Returns true only if death by signal is also seen. A driver that exited on its own just
    // before the kill does not count.
    return killed && WIFSIGNALED(status);
  }

  // Runs the driver and writes one line to its standard input as soon as `ready` holds (checked
  // every 20 ms), for a script that waits with "@wait-line".
  ts::RunResult run_when(const std::vector<std::string>& args, const std::function<bool()>& ready) {
    const Spawned p = spawn_driver(args, true);
    // The writer polls ready every 20 ms and gives up after 120 s. Either way it then writes "go"
    // and closes stdin, so the driver's @wait-line cannot block forever. The main thread meanwhile
    // collects all output.
    std::thread go([&] {
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (!ready() && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      [[maybe_unused]] ssize_t n = ::write(p.in, "go\n", 3);
      ::close(p.in);
    });
    ts::RunResult r;
    char chunk[4096];
    for (ssize_t n; (n = ::read(p.out, chunk, sizeof chunk)) > 0;)
      r.out.append(chunk, static_cast<std::size_t>(n));
    ::close(p.out);
    go.join();
    int status = 0;
    ::waitpid(p.pid, &status, 0);
    // Follows the shell convention: the exit status, or 128 plus the signal number when the driver
    // was killed.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
  }

  // Every chunk GET the server logged, with duplicates kept, so a chunk fetched twice shows up
  // twice.
  std::multiset<std::string> chunk_requests() const {
    std::multiset<std::string> out;
    for (const auto& line : server.requests())
      if (line.starts_with("GET /feed/chunks/")) out.insert(line);
    return out;
  }

  // Turns each 64-character file name in the install's chunk store into the request line that
  // would fetch it, via engine::chunk_object_path, so stored chunks can be compared with the
  // server log. Names of any other length are skipped.
  std::set<std::string> stored_chunk_requests() const {
    std::set<std::string> out;
    if (!fs::exists(engine::chunk_store_dir(dir))) return out;
    for (const auto& e : fs::directory_iterator(engine::chunk_store_dir(dir))) {
      const std::string name = e.path().filename().string();
      if (name.size() == 64) out.insert("GET /feed/" + engine::chunk_object_path(name));
    }
    return out;
  }

  // Every regular file of src must exist under dir with the same bytes. dir must hold as many
  // regular files as src, without descending into the launcher's own hidden folder. After a
  // finished job the chunk store must be gone and the neighbour file unchanged.
  void expect_tree_equals_source() {
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (!e.is_regular_file()) continue;
      ++files;
      const fs::path rel = fs::relative(e.path(), src);
      ASSERT_TRUE(fs::exists(dir / rel)) << rel;
      EXPECT_TRUE(ts::read_file(dir / rel) == ts::read_file(e.path())) << rel;
    }
    std::size_t installed = 0;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == ".tarvessin")
        it.disable_recursion_pending();
      else
        installed += it->is_regular_file();
    }
    EXPECT_EQ(installed, files);
    EXPECT_FALSE(fs::exists(engine::chunk_store_dir(dir)));
    EXPECT_EQ(ts::read_file(neighbour), "not the launcher's");
  }

  // Files of one chunk each (below the minimum cut size), so every file is one object.
  void small_files(int n, std::size_t size = 600 << 10) {
    for (int i = 0; i < n; ++i)
      ts::write_file(src / ("data/part" + std::to_string(i) + ".pak"), random_bytes(size, i + 1));
    ts::write_file(src / "game.bin", "#!/bin/sh\n");
  }
};

// Shared args for an update of glimmerdale with repair off.
const char* kUpdate = R"({"game":"glimmerdale","repair":false})";

// Runs one trickled install and walks its progress events. The phases must come in the listed
// order: one may be skipped, none may come back. Each new phase except done must open with done 0,
// and download reports must rise to the total.
TEST_F(Job, AnInstallReportsItsPhasesInOrderThrottledAndAnswersTheVersion) {
  small_files(8);
  publish("3.1.4");
  // Slow enough that the download spans many ticks.
  server.set_fault("/feed/chunks/*", Fault{.trickle_bytes = 128 << 10, .trickle_interval_s = 0.1});
  const auto t0 = std::chrono::steady_clock::now();
  auto r = driver({"game_update", kUpdate});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  auto lines = parse_lines(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, R"({"ok":"3.1.4"})");

  const std::vector<std::string> order = {"manifest", "scan", "download", "apply", "done"};
  std::vector<const json::Value*> download;
  std::size_t at = 0;
  std::string last;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    ASSERT_EQ(lines[i].event, "game://progress") << lines[i].text;
    const json::Value& p = lines[i].value;
    const std::string phase = p.find("phase")->text;
    if (phase != last) {
      while (at < order.size() && order[at] != phase) ++at;
      ASSERT_LT(at, order.size()) << lines[i].text;
      if (phase != "done") {
        EXPECT_EQ(field(p, "done"), 0u) << lines[i].text;  // the forced opening
      }
      last = phase;
    }
    if (phase == "download") download.push_back(&p);
  }
  EXPECT_EQ(last, "done");
  ASSERT_GE(download.size(), 3u);
  const std::uint64_t total = field(*download.front(), "total");
  EXPECT_EQ(field(*download.back(), "done"), total);  // the forced close of the download
  for (std::size_t i = 1; i < download.size(); ++i)
    EXPECT_LE(field(*download[i - 1], "done"), field(*download[i], "done"));
  // Besides the two forced reports, at most one per 120 ms.
  EXPECT_LE(download.size() - 2, static_cast<std::size_t>(seconds / 0.12) + 1);
  expect_tree_equals_source();
}

TEST_F(Job, WhileAJobRunsTheOtherCommandsAreRefusedInTheirOrder) {
  small_files(4);
  publish("1.0");
  server.set_fault("/feed/chunks/*", Fault{.delay_s = 1.5});
  // The others go once the job asks for its first chunk: it holds the flag from before its manifest
  // until after its last chunk, each of which the server answers 1.5 s after it is asked.
  auto r = run_when({"game_update", kUpdate, "--&", "@wait-line", "--", "game_update",
                     R"({"game":"orvalde","repair":true})", "--", "game_play", R"({"game":"glimmerdale"})",
                     "--", "game_uninstall", R"({"game":"glimmerdale"})", "--", "game_update",
                     R"({"game":"nope","repair":false})"},
                    [&] { return !chunk_requests().empty(); });
  std::vector<std::string> answers;
  for (const Line& l : parse_lines(r.out))
    if (l.kind == "ok" || l.kind == "error") answers.push_back(l.text);
  // The job's own answer comes last, after the four refusals. The other game's update, the play
  // and the uninstall each answer busy. The unknown id is reported as unknown because game_update
  // looks up the game before its flag.
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"({"error":"busy"})", R"({"error":"busy"})", R"({"error":"busy"})",
                                      R"({"error":"unknown game: nope"})", R"({"ok":"1.0"})"}));
  expect_tree_equals_source();
}

TEST_F(Job, ACancelDuringTheDownloadEndsCancelledAndTheNextRunFetchesNoStoredChunkAgain) {
  // 25 objects at 0.6 s each, six at a time: about five rounds.
  small_files(24);
  publish("1.0");
  server.set_fault("/feed/chunks/*", Fault{.trickle_bytes = 100 << 10, .trickle_interval_s = 0.1});
  // Cancelled once the first chunks are stored.
  auto r = run_when({"game_update", kUpdate, "--&", "@wait-line", "--", "game_cancel", "--", "game_cancel"},
                    [&] { return !stored_chunk_requests().empty(); });
  std::vector<std::string> answers;
  for (const Line& l : parse_lines(r.out))
    if (l.kind == "ok" || l.kind == "error") answers.push_back(l.text);
  EXPECT_EQ(answers,
            (std::vector<std::string>{R"({"ok":null})", R"({"ok":null})", R"({"error":"cancelled"})"}));
  const std::set<std::string> stored = stored_chunk_requests();
  EXPECT_FALSE(stored.empty());
  // Some but not all of the 25 objects were stored at the cancel, so the rerun has real work left
  // and real chunks to skip.
  EXPECT_LT(stored.size(), 25u);

  server.clear_faults();
  server.clear_log();
  r = driver({"game_update", kUpdate});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  // The server may still log a request of the cancelled run late (its handler threads lag behind
  // under load), so the second run's requests are counted once each.
  const auto logged = chunk_requests();
  // Each logged request counts once, and none of them may be one of the stored chunks.
  const std::set<std::string> again(logged.begin(), logged.end());
  for (const auto& req : again) EXPECT_FALSE(stored.contains(req)) << req << " was fetched twice";
  // Stored and refetched chunks must add up to exactly the 25 objects, with no chunk in both sets.
  EXPECT_EQ(again.size() + stored.size(), 25u);  // the 24 parts and game.bin
  expect_tree_equals_source();
}

TEST_F(Job, AChunkThatFailsFourTimesEndsTheJobWithItsUrlAndTheStatus) {
  small_files(2);
  publish("1.0");
  // Every chunk request answers 500, so the job cannot finish. Only the final error text is
  // checked; the number of tries is not counted here.
  server.set_fault("/feed/chunks/*", Fault{.status = 500});
  auto r = driver({"game_update", kUpdate});
  auto lines = parse_lines(r.out);
  ASSERT_FALSE(lines.empty());
  const std::string& text = lines.back().value.text;
  EXPECT_EQ(lines.back().kind, "error");
  // The error text opens with the failing chunk's URL and then repeats it inside the HTTP status
  // message.
  EXPECT_TRUE(text.starts_with(server.url("feed/chunks/"))) << text;
  EXPECT_NE(text.find(".zst: HTTP status server error (500 Internal Server Error) for url (" +
                      server.url("feed/chunks/")),
            std::string::npos)
      << text;
  // The flag is free again: the next job starts (and, with the feed healthy, succeeds).
  server.clear_faults();
  r = driver({"game_update", kUpdate});
  EXPECT_EQ(parse_lines(r.out).back().text, R"({"ok":"1.0"})");
}

TEST_F(Job, AnInstalledGameStartsHidesTheWindowReportsItsExitAndUninstalls) {
  small_files(2);
  // game.bin is replaced by a script that exits with 5, so the closed event must carry code 5.
  ts::write_file(src / "game.bin", "#!/bin/sh\nexit 5\n");
  publish("1.0");
  ASSERT_EQ(driver({"game_update", kUpdate}).exit_code, 0);
  auto r = driver({"game_play", R"({"game":"glimmerdale"})"});
  // The game ran for well under a second; a loaded machine may make that one or two.
  const std::string closed = "{\"event\":\"game://closed\",\"payload\":{\"code\":5,\"seconds\":";
  // The expected order is window hidden, the play answer, window shown, then the closed event.
  // Only its seconds value, which ends the output, may vary.
  const std::string shown = "{\"window\":\"hide\"}\n{\"ok\":null}\n{\"window\":\"show\"}\n" + closed;
  ASSERT_TRUE(r.out.starts_with(shown)) << r.out;
  EXPECT_TRUE(std::set<std::string>({"0}}\n", "1}}\n", "2}}\n"}).contains(r.out.substr(shown.size())))
      << r.out;
  // Uninstall removes the whole install folder but not the neighbour, and a later play answers
  // not-installed.
  r = driver({"game_uninstall", R"({"game":"glimmerdale"})"});
  EXPECT_EQ(r.out, "{\"ok\":null}\n");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(ts::read_file(neighbour), "not the launcher's");
  r = driver({"game_play", R"({"game":"glimmerdale"})"});
  EXPECT_EQ(r.out, "{\"error\":\"not-installed\"}\n");
}

// name becomes the test's suffix, slow_download chooses whether chunks trickle, and at picks the
// output line the driver is killed at.
struct KillCase {
  const char* name;
  bool slow_download;
  std::function<bool(const Line&)> at;
};

class JobKilled : public Job, public ::testing::WithParamInterface<KillCase> {};

TEST_P(JobKilled, TheNextUpdateBringsTheFolderToTheManifestFetchingNoStoredChunkAgain) {
  // Version 1 installed, then version 2 published: the killed job is an update over real files.
  small_files(10, 900 << 10);
  ts::write_file(src / "big.pak", random_bytes(40 << 20, 99));
  publish("1.0");
  ASSERT_EQ(driver({"game_update", kUpdate}).exit_code, 0);
  // Rewrites parts 0, 2, 4, 6 and 8 with seeds 100 to 108. 1.0 used seeds i + 1, so their content
  // changes.
  for (int i = 0; i < 10; i += 2)
    ts::write_file(src / ("data/part" + std::to_string(i) + ".pak"), random_bytes(900 << 10, 100 + i));
  ts::write_file(src / "big.pak", random_bytes(40 << 20, 98));
  ts::write_file(src / "new/added.bin", random_bytes(2 << 20, 77));
  fs::remove(src / "data/part1.pak");
  publish("2.0");

  // Only the download case trickles, so progress arrives while chunks are still coming in.
  if (GetParam().slow_download)
    server.set_fault("/feed/chunks/*", Fault{.trickle_bytes = 256 << 10, .trickle_interval_s = 0.05});
  server.clear_log();
  ASSERT_TRUE(run_and_kill({"game_update", kUpdate}, GetParam().at)) << "the job ended before the kill";
  // These are the chunks the killed run left in the store; the rerun must not request any of them.
  const std::set<std::string> stored = stored_chunk_requests();

  server.clear_faults();
  server.clear_log();
  auto r = driver({"game_update", kUpdate});
  ASSERT_EQ(r.exit_code, 0) << r.out;
  EXPECT_EQ(parse_lines(r.out).back().text, R"({"ok":"2.0"})");
  for (const auto& req : chunk_requests()) EXPECT_FALSE(stored.contains(req)) << req << " was fetched twice";
  expect_tree_equals_source();
  auto installed = engine::read_installed(dir);
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->manifest.version, "2.0");
}

INSTANTIATE_TEST_SUITE_P(Points, JobKilled,
                         ::testing::Values(KillCase{"DuringTheDownload", true,
                                                    [](const Line& l) {
                                                      // Kills once the reports show more than 3 << 20
                                                      // bytes (3 MiB) downloaded, so some chunks have been
                                                      // stored.
                                                      return l.event == "game://progress" &&
                                                             l.value.find("phase")->text == "download" &&
                                                             field(l.value, "done") > (3u << 20);
                                                    }},
                                           KillCase{"DuringTheApply", false,
                                                    [](const Line& l) {
                                                      // Kills at the first apply report, when the folder
                                                      // may be partly rewritten.
                                                      return l.event == "game://progress" &&
                                                             l.value.find("phase")->text == "apply";
                                                    }}),
                         [](const auto& info) { return std::string(info.param.name); });

// The guards, in process: the flags are set by hand and each command's refusal is checked.
class Guards : public ::testing::Test {
 protected:
  ts::TempDir home;
  ts::EnvGuard env;
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("XDG_CONFIG_HOME", (home / ".config").string());
    env.set("XDG_DATA_HOME", (home / ".local/share").string());
    // Nothing listens there: a job that does start fails fast at the manifest.
    env.set("QX_LAUNCHER_FEED", "http://127.0.0.1:1/feed/");
  }
};

// With the flags set by hand, game_play and game_uninstall test running before playing, while
// game_update tests playing first. game_update looks up the game before any flag. cancel is set
// beforehand and must still be set afterwards, so a refused command leaves it alone.
TEST_F(Guards, RefusalsComeInEachCommandsOrderAndChangeNothing) {
  struct Case {
    bool running, playing;
    std::string play, uninstall, update;
  };
  for (const Case& c : {Case{true, false, "busy", "busy", "busy"},
                        Case{false, true, "in-use: playing", "in-use: playing", "in-use: playing"},
                        // A running job wins for the start and the removal; the game wins for a job.
                        Case{true, true, "busy", "busy", "in-use: playing"}}) {
    ts::DispatchFixture f;
    f.shared.job->running = c.running;
    *f.shared.playing = c.playing;
    f.shared.job->cancel = true;
    EXPECT_EQ(f.call("game_play", R"({"game":"glimmerdale"})"), "error:" + c.play);
    EXPECT_EQ(f.call("game_uninstall", R"({"game":"glimmerdale"})"), "error:" + c.uninstall);
    // The guard of the removal comes before its catalog lookup.
    EXPECT_EQ(f.call("game_uninstall", R"({"game":"nope"})"), "error:" + c.uninstall);
    EXPECT_EQ(f.call("game_update", kUpdate), "error:" + c.update);
    // The catalog lookup of game_update comes before its flags.
    EXPECT_EQ(f.call("game_update", R"({"game":"nope","repair":false})"), "error:unknown game: nope");
    EXPECT_EQ(f.shared.job->running.load(), c.running);
    EXPECT_EQ(f.shared.playing->load(), c.playing);
    EXPECT_TRUE(f.shared.job->cancel.load());
    // Clears the flags by hand before the next case starts.
    f.shared.job->running = false;
    *f.shared.playing = false;
  }
}

TEST_F(Guards, AJobClearsAnOldCancelAndFreesTheFlagWhateverItsEnd) {
  ts::DispatchFixture f;
  // game_cancel takes any args and, with no job running, still sets cancel.
  EXPECT_EQ(f.call("game_cancel", R"({"anything":1})"), "ok:null");
  EXPECT_TRUE(f.shared.job->cancel.load());
  const std::string first = f.call("game_update", kUpdate);
  EXPECT_TRUE(first.starts_with("error:http://127.0.0.1:1/feed/manifest.json: error sending request"))
      << first;
  // The failed job cleared cancel and gave back running, though it ended with an error at the
  // manifest.
  EXPECT_FALSE(f.shared.job->cancel.load());
  EXPECT_FALSE(f.shared.job->running.load());
  // Not "busy": the flag was given back when the first job ended.
  EXPECT_TRUE(f.call("game_update", kUpdate)
                  .starts_with("error:http://127.0.0.1:1/feed/manifest.json: error sending"));
  // A missing repair key is refused while the args are parsed, before any job starts. Across all
  // these calls no install folder is created.
  EXPECT_EQ(f.call("game_update", R"({"game":"glimmerdale"})"),
            "error:invalid args `repair` for command `game_update`: command game_update missing required key "
            "repair");
  EXPECT_FALSE(fs::exists(home / ".local/share/Tarvessin Glimmerdale"));
}

TEST_F(Guards, UninstallRemovesTheInstallAndHoldsTheJobFlagOnlyWhileItRuns) {
  ts::DispatchFixture f;
  const fs::path d = home / ".local/share/Tarvessin Glimmerdale";
  // Builds a minimal install by hand: one file, plus the installed record in the state folder with
  // format 1 and one entry.
  ts::write_file(d / "game.bin", "g");
  engine::Installed installed;
  installed.manifest.format = 1;
  installed.manifest.exe = "game.bin";
  installed.manifest.files.push_back(engine::FileEntry{"game.bin", 1, "", {}});
  ASSERT_TRUE(fs::create_directories(engine::state_dir(d)));
  ASSERT_TRUE(engine::write_installed(d, installed).has_value());
  EXPECT_EQ(f.call("game_uninstall", R"({"game":"glimmerdale"})"), "ok:null");
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(f.shared.job->running.load());
  // Uninstalling a missing install still answers null, while an unknown id is refused; running
  // stays false after each.
  EXPECT_EQ(f.call("game_uninstall", R"({"game":"glimmerdale"})"), "ok:null");
  EXPECT_EQ(f.call("game_uninstall", R"({"game":"x"})"), "error:unknown game: x");
  EXPECT_FALSE(f.shared.job->running.load());
}

}  // namespace
