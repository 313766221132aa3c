// The window "main" and the single-instance guard, observed from outside with the X tools.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "tests/shell/x_session.h"
#include "tests/support/test_support.h"

namespace {

using namespace shell_test;
using namespace std::chrono_literals;
namespace ts = testing_support;

class WindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = new XSession(); }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void SetUp() override {
    for (const char* d : {"home", "run", "data", "config", "cache"}) fs::create_directories(tmp_ / d);
    fs::permissions(tmp_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  }

  std::map<std::string, std::string> env(const std::map<std::string, std::string>& extra = {}) const {
    std::map<std::string, std::string> e = {
        {"DISPLAY", x_->display()},
        {"HOME", (tmp_ / "home").string()},
        {"XDG_RUNTIME_DIR", (tmp_ / "run").string()},
        {"XDG_DATA_HOME", (tmp_ / "data").string()},
        {"XDG_CONFIG_HOME", (tmp_ / "config").string()},
        {"XDG_CACHE_HOME", (tmp_ / "cache").string()},
    };
    if (const char* p = std::getenv("PATH")) e["PATH"] = p;
    for (const auto& [k, v] : gui_window_env()) e[k] = v;
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Starts a program of the build with env(extra), less the variables named in `unset`, through
  // `wrapper` (a command that runs the rest of its arguments) when one is given.
  std::unique_ptr<Process> start(const std::string& program, const std::vector<std::string>& args = {},
                                 const std::map<std::string, std::string>& extra = {},
                                 const std::vector<std::string>& unset = {},
                                 const std::vector<std::string>& wrapper = {}) {
    std::vector<std::string> argv = wrapper;
    argv.push_back(ts::bin(program).string());
    argv.insert(argv.end(), args.begin(), args.end());
    ++runs_;
    auto e = env(extra);
    for (const auto& k : unset) e.erase(k);
    return std::make_unique<Process>(argv, e, out_path(runs_), tmp_ / ("err" + std::to_string(runs_)));
  }
  fs::path out_path(int run) const { return tmp_ / ("out" + std::to_string(run)); }
  std::string output(int run) const {
    std::error_code ec;
    return fs::exists(out_path(run), ec) ? ts::read_file(out_path(run)) : std::string();
  }

  std::string x(const std::vector<std::string>& argv) const { return x_tool(x_->display(), argv); }

  // The mapped window titled "Tarvessin", once there is one.
  std::string main_window() const {
    std::string id;
    eventually(
        [&] {
          auto ids = ts::lines(x({"xdotool", "search", "--onlyvisible", "--name", "^Tarvessin$"}));
          if (!ids.empty()) id = ids.front();
          return !id.empty();
        },
        90s);
    return id;
  }
  std::string wininfo(const std::string& id, const std::string& field) const {
    for (const auto& line : ts::lines(x({"xwininfo", "-id", id}))) {
      auto pos = line.find(field + ":");
      if (pos != std::string::npos) return line.substr(line.find_first_not_of(' ', pos + field.size() + 1));
    }
    return "";
  }
  std::string wm_state(const std::string& id) const { return x({"xprop", "-id", id, "WM_STATE"}); }

  static XSession* x_;
  ts::TempDir tmp_dir_;
  fs::path tmp_ = tmp_dir_.path();
  int runs_ = 0;
};

XSession* WindowTest::x_ = nullptr;

TEST_F(WindowTest, MainWindowMapsWithTitleAndSizeAndKeepsItsMinimum) {
  auto app = start("tarvessin-launcher");
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << "no window";
  EXPECT_NE(x({"xprop", "-id", w, "_NET_WM_NAME"}).find("\"Tarvessin\""), std::string::npos);
  EXPECT_EQ(wininfo(w, "Width"), "1120");
  EXPECT_EQ(wininfo(w, "Height"), "680");
  // Centred on the 1600 by 1000 screen.
  EXPECT_EQ(wininfo(w, "Absolute upper-left X"), "240");
  EXPECT_EQ(wininfo(w, "Absolute upper-left Y"), "160");
  // No system frame, and an icon.
  EXPECT_NE(x({"xprop", "-id", w, "_MOTIF_WM_HINTS"}).find("0x2, 0x0"), std::string::npos);
  EXPECT_NE(x({"xprop", "-id", w, "_NET_WM_ICON"}).find("Icon (64 x 64)"), std::string::npos);

  x({"xdotool", "windowsize", w, "500", "400"});
  EXPECT_TRUE(eventually([&] { return wininfo(w, "Width") == "960" && wininfo(w, "Height") == "600"; }, 15s))
      << wininfo(w, "Width") << "x" << wininfo(w, "Height");
  x({"xdotool", "windowsize", w, "1400", "900"});
  EXPECT_TRUE(
      eventually([&] { return wininfo(w, "Width") == "1400" && wininfo(w, "Height") == "900"; }, 15s));
  EXPECT_FALSE(app->wait(0ms)) << "the launcher ended";
}

TEST_F(WindowTest, SecondStartExitsZeroAndBringsAMinimisedWindowBack) {
  auto app = start("tarvessin-launcher");
  std::string w = main_window();
  ASSERT_FALSE(w.empty());
  // With a display, and from a terminal without one (over ssh, from a service): no DISPLAY at all.
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "with a display" : "without a display");
    x({"xdotool", "windowminimize", w});
    ASSERT_TRUE(eventually([&] { return wm_state(w).find("Iconic") != std::string::npos; }, 15s));
    auto second = start("tarvessin-launcher", {"--anything", "at all", "-x"}, {},
                        display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"});
    EXPECT_EQ(second->wait(30s), 0) << ts::read_file(tmp_ / ("err" + std::to_string(runs_)));
    EXPECT_TRUE(eventually([&] { return wm_state(w).find("Normal") != std::string::npos; }, 15s))
        << wm_state(w);
    EXPECT_TRUE(eventually(
        [&] {
          return ts::lines(x({"xdotool", "getactivewindow"})) == std::vector<std::string>{w};
        },
        15s));
  }
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended: " << ts::read_file(tmp_ / "err1");
}

TEST_F(WindowTest, SecondStartShowsAHiddenWindow) {
  // The test build hides its window through the shell's own hide operation, as hideOnPlay does.
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "hide"}});
  ASSERT_TRUE(eventually([&] { return output(1).find("REPORT hidden") != std::string::npos; }, 90s));
  EXPECT_TRUE(ts::lines(x({"xdotool", "search", "--onlyvisible", "--name", "^Tarvessin$"})).empty());

  auto second = start("shell-test-host");
  EXPECT_EQ(second->wait(30s), 0);
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << "the window stayed hidden";
  EXPECT_EQ(wininfo(w, "Map State"), "IsViewable");
  EXPECT_TRUE(eventually(
      [&] {
        return ts::lines(x({"xdotool", "getactivewindow"})) == std::vector<std::string>{w};
      },
      15s));
}

TEST_F(WindowTest, StartAfterAKilledInstanceRuns) {
  auto first = start("tarvessin-launcher");
  ASSERT_FALSE(main_window().empty());
  first->kill(SIGKILL);
  ASSERT_EQ(first->wait(10s), 128 + SIGKILL);
  ASSERT_TRUE(eventually(
      [&] {
        return x({"xdotool", "search", "--onlyvisible", "--name", "^Tarvessin$"}).empty();
      },
      10s));
  // The killed instance's socket is still there.
  ASSERT_TRUE(fs::exists(tmp_ / "run/com.tarvessin.launcher/instance.sock"));

  auto next = start("tarvessin-launcher");
  EXPECT_FALSE(main_window().empty()) << "the new start did not open its window";
  EXPECT_FALSE(next->wait(0ms)) << "the new start ended with " << next->wait(0ms).value_or(-1);
}

// An instance whose window has closed but whose process is still ending (the launcher finishes
// deleting a job's chunk store then) no longer answers a start; a start meanwhile becomes the first
// instance at once instead of waiting on it and giving up.
TEST_F(WindowTest, AStartWhileTheLastInstanceIsStillEndingOpensItsOwnWindow) {
  auto ending = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "slow-exit"}});
  ASSERT_TRUE(eventually([&] { return output(1).find("REPORT ending") != std::string::npos; }, 90s))
      << output(1);
  ASSERT_FALSE(ending->wait(0ms)) << "the first instance ended before the second start";

  auto next = start("shell-test-host");
  EXPECT_FALSE(main_window().empty()) << "the new start did not open its window: " << output(2);
  EXPECT_FALSE(next->wait(0ms)) << "the new start ended with " << next->wait(0ms).value_or(-1) << ": "
                                << output(2);
}

// A runtime folder whose path is too long for a socket address (over 107 bytes) still gets its
// guard: the first start opens its window and a second start hands over to it.
TEST_F(WindowTest, GuardWorksInARuntimeFolderWithALongPath) {
  const fs::path run = tmp_ / ("run-" + std::string(120, 'r'));
  fs::create_directories(run);
  fs::permissions(run, fs::perms::owner_all, fs::perm_options::replace);
  ASSERT_GT((run / "com.tarvessin.launcher/instance.sock").native().size(), 107u);
  auto app = start("tarvessin-launcher", {}, {{"XDG_RUNTIME_DIR", run.string()}});
  std::string w = main_window();
  ASSERT_FALSE(w.empty()) << ts::read_file(tmp_ / "err1");
  x({"xdotool", "windowminimize", w});
  ASSERT_TRUE(eventually([&] { return wm_state(w).find("Iconic") != std::string::npos; }, 15s));
  auto second = start("tarvessin-launcher", {}, {{"XDG_RUNTIME_DIR", run.string()}});
  EXPECT_EQ(second->wait(30s), 0) << ts::read_file(tmp_ / "err2");
  EXPECT_TRUE(eventually([&] { return wm_state(w).find("Normal") != std::string::npos; }, 15s))
      << wm_state(w);
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended: " << ts::read_file(tmp_ / "err1");
}

// The parent of process `pid` and its name, from /proc; nothing once it is gone.
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
  std::string stat;
  try {
    stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
  } catch (...) {
    return std::nullopt;
  }
  const auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) return std::nullopt;
  std::istringstream in(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  if (!(in >> state >> parent)) return std::nullopt;
  return std::pair{parent, stat.substr(open + 1, close - open - 1)};
}

// A web process that the launcher `pid` started (directly or through a sandbox's helper), or 0.
pid_t web_process_of(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string n = e.path().filename();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    const pid_t candidate = std::stoi(n);
    auto self = parent_and_name(candidate);
    if (!self || !self->second.starts_with("WebKitWebProces")) continue;
    for (pid_t up = self->first; up > 1;) {
      if (up == pid) return candidate;
      auto next = parent_and_name(up);
      if (!next) break;
      up = next->first;
    }
  }
  return 0;
}

size_t open_descriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  return n;
}

// CPU seconds a process has used so far (user and system), from /proc.
double cpu_seconds(pid_t pid) {
  std::string stat = ts::read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The descriptor by which process `pid` listens on the Unix socket at `path`, or -1. The kernel's
// table lists every socket of that name, the connections taken and waiting among them; the one
// that listens carries the accepting flag.
int listening_fd_of(pid_t pid, const std::string& path) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string inode;
  for (const std::string& line : ts::lines(ts::read_file(proc + "/net/unix"))) {
    std::istringstream in(line);
    std::string num, refs, protocol, flags, type, state, node, name;
    if (in >> num >> refs >> protocol >> flags >> type >> state >> node >> name && name == path &&
        flags == "00010000")
      inode = node;
  }
  if (inode.empty()) return -1;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc + "/fd", ec))
    if (fs::read_symlink(e.path(), ec) == "socket:[" + inode + "]") return std::stoi(e.path().filename());
  return -1;
}

// How often the main loop of `pid` woke for descriptor `fd` (the polls that found it readable, as
// strace records them) while it is traced for `span`; nothing when strace did not get hold of the
// process. A loop that sleeps the whole span leaves no poll in the trace: the one it waits in was
// begun before the trace.
std::optional<std::size_t> wakeups_for(pid_t pid, int fd, std::chrono::milliseconds span,
                                       const fs::path& log) {
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", std::chrono::duration<double>(span).count());
  const auto traced = ts::run({"timeout", "-s", "INT", seconds, "strace", "-p", std::to_string(pid), "-e",
                               "trace=poll,ppoll", "-o", log.string()});
  std::error_code ec;
  if (traced.err.find("Process " + std::to_string(pid) + " attached") == std::string::npos ||
      !fs::exists(log, ec))
    return std::nullopt;
  const std::string ready = "{fd=" + std::to_string(fd) + ", revents=POLLIN";
  std::size_t n = 0;
  for (const std::string& line : ts::lines(ts::read_file(log))) n += line.find(ready) != std::string::npos;
  return n;
}

// Connections to the guard that never say anything, as many as the backlog takes: the launcher
// keeps only a few of them open, never spins, closes each after a short time, and a real second
// start then hands over as usual.
TEST_F(WindowTest, SilentConnectionsNeitherSpinTheLauncherNorBlockTheGuard) {
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "idle"}});
  ASSERT_FALSE(main_window().empty()) << ts::read_file(tmp_ / "err1");
  // Once the page has settled, the process idles.
  auto cpu_share = [&](std::chrono::milliseconds span) {
    const double before = cpu_seconds(app->pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(span);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (cpu_seconds(app->pid()) - before) / wall;
  };
  ASSERT_TRUE(eventually([&] { return cpu_share(500ms) < 0.1; }, 60s)) << "the test host never idled";
  const size_t idle_descriptors = open_descriptors(app->pid());
  const std::string sock = (tmp_ / "run/com.tarvessin.launcher/instance.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);

  // Connect until the backlog stays full: the launcher then takes no more.
  std::vector<int> silent;
  int refused_in_a_row = 0;
  while (refused_in_a_row < 40 && silent.size() < 600) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      silent.push_back(fd);
      refused_in_a_row = 0;
      continue;
    }
    ASSERT_EQ(errno, EAGAIN) << std::strerror(errno) << " after " << silent.size() << " connections\n"
                             << ts::read_file(tmp_ / "err1");
    close(fd);
    ++refused_in_a_row;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_EQ(refused_in_a_row, 40) << "the backlog never filled after " << silent.size() << " connections";
  // The launcher holds only a few of them: the rest wait in the backlog, its descriptors stay free.
  EXPECT_LE(open_descriptors(app->pid()), idle_descriptors + 24);

  // While the backlog stays full, the guard wakes only when one of the connections it holds has
  // been closed for its silence and it takes the next: a few times a second. One that spun on
  // the waiting connections would wake as often as its main loop turns, hundreds of times a
  // second even traced on a busy machine.
  const int listening = listening_fd_of(app->pid(), sock);
  ASSERT_GE(listening, 0);
  const auto woken = wakeups_for(app->pid(), listening, 1500ms, tmp_ / "wakeups.log");
  ASSERT_TRUE(woken) << "strace could not trace the launcher";
  EXPECT_LT(*woken, 100u) << "the guard woke " << *woken << " times in 1.5 s";

  // Every silent connection is closed by the launcher (end of stream), also those that were still
  // waiting in the backlog.
  size_t closed = 0;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (int fd : silent) {
    for (;;) {
      char c;
      ssize_t n = recv(fd, &c, 1, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN)) {
        ++closed;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    close(fd);
  }
  EXPECT_EQ(closed, silent.size()) << "silent connections stayed open";

  auto second = start("shell-test-host");
  EXPECT_EQ(second->wait(30s), 0) << ts::read_file(tmp_ / ("err" + std::to_string(runs_)));
  EXPECT_FALSE(app->wait(0ms)) << "the first instance ended: " << ts::read_file(tmp_ / "err1");
}

TEST_F(WindowTest, GuardFolderIsPrivate) {
  auto app = start("tarvessin-launcher");
  ASSERT_FALSE(main_window().empty());
  struct stat st;
  ASSERT_EQ(lstat((tmp_ / "run/com.tarvessin.launcher").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The test page marks its whole body as a drag region, and reports each size it is laid out at.
TEST_F(WindowTest, DragRegionMovesTheWindowAndDoubleClickTogglesMaximise) {
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "sizes"}});
  std::string w = main_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(eventually([&] { return output(1).find("REPORT ready") != std::string::npos; }, 90s));
  int x0 = std::stoi(wininfo(w, "Absolute upper-left X")),
      y0 = std::stoi(wininfo(w, "Absolute upper-left Y"));
  x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 500), std::to_string(y0 + 300), "mousedown", "1"});
  // The move begins once the press has gone through the page and back; until then the pointer
  // is nudged, so that the window manager sees motion after its grab, however late it comes.
  auto moved = [&] {
    return wininfo(w, "Absolute upper-left X") == std::to_string(x0 + 100) &&
           wininfo(w, "Absolute upper-left Y") == std::to_string(y0 + 50);
  };
  bool followed = eventually(
      [&] {
        x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 599), std::to_string(y0 + 350)});
        x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 600), std::to_string(y0 + 350)});
        std::this_thread::sleep_for(100ms);
        return moved();
      },
      10s);
  x({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(followed && eventually(moved, 5s))
      << wininfo(w, "Absolute upper-left X") << "," << wininfo(w, "Absolute upper-left Y");

  auto maximised = [&] {
    return x({"xprop", "-id", w, "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  };
  // The page laid out at this size: the window's change has come through the shell and the web
  // view, so a press that follows reaches a page that knows the new state.
  auto laid_out = [&](const std::string& width) {
    return eventually([&] { return output(1).find("REPORT size " + width + "x") != std::string::npos; }, 30s);
  };
  std::this_thread::sleep_for(600ms);  // not a double click with the press above
  x({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(eventually(maximised, 15s));
  EXPECT_TRUE(eventually([&] { return wininfo(w, "Width") == "1600"; }, 15s)) << wininfo(w, "Width");
  ASSERT_TRUE(laid_out("1600")) << output(1);
  std::this_thread::sleep_for(600ms);  // not a double click with the presses above
  x({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(eventually([&] { return !maximised(); }, 15s));
  EXPECT_TRUE(eventually([&] { return wininfo(w, "Width") == "1120"; }, 15s)) << wininfo(w, "Width");
  EXPECT_TRUE(laid_out("1120")) << output(1);
}

TEST_F(WindowTest, EdgesResizeTheUndecoratedWindow) {
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "idle"}});
  std::string w = main_window();
  ASSERT_FALSE(w.empty());
  ASSERT_TRUE(eventually([&] { return output(1).find("REPORT ready") != std::string::npos; }, 90s));
  int x0 = std::stoi(wininfo(w, "Absolute upper-left X")),
      y0 = std::stoi(wininfo(w, "Absolute upper-left Y"));
  // The bottom-right corner, two pixels in.
  x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 1118), std::to_string(y0 + 678), "mousedown",
     "1"});
  // The resize begins once the press has gone through the page and back; until the window has the
  // size the pointer asks for, the pointer is nudged, so the window manager sees motion after its
  // grab however late it comes.
  auto resized = [&] { return wininfo(w, "Width") == "1220" && wininfo(w, "Height") == "740"; };
  bool followed = eventually(
      [&] {
        x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 1217), std::to_string(y0 + 738)});
        x({"xdotool", "mousemove", "--sync", std::to_string(x0 + 1218), std::to_string(y0 + 738)});
        std::this_thread::sleep_for(100ms);
        return resized();
      },
      15s);
  x({"xdotool", "mouseup", "1"});
  EXPECT_TRUE(followed && eventually(resized, 5s)) << wininfo(w, "Width") << "x" << wininfo(w, "Height");
}

TEST_F(WindowTest, PageMinimisesAndClosesItsWindow) {
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "minimize"}});
  ASSERT_TRUE(
      eventually([&] { return output(1).find("REPORT minimize answered") != std::string::npos; }, 90s));
  // The page minimises at once, so the window may never be seen mapped: look among all of them.
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& id : ts::lines(x({"xdotool", "search", "--name", "^Tarvessin$"})))
          if (wm_state(id).find("Iconic") != std::string::npos) return true;
        return false;
      },
      15s));
  app.reset();

  auto closing = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "close"}});
  EXPECT_EQ(closing->wait(60s), 0);
}

TEST_F(WindowTest, PageHearsWhenAnotherWindowCoversItsWindowEntirely) {
  auto app = start("shell-test-host", {}, {{"TARVESSIN_TEST_MODE", "covered"}});
  auto reports = [&] {
    std::vector<std::string> seen;
    for (const auto& l : ts::lines(output(1)))
      if (l.starts_with("REPORT covered ")) seen.push_back(l.substr(15));
    return seen;
  };
  // A new listener hears the state at once.
  ASSERT_TRUE(eventually([&] { return reports() == std::vector<std::string>{"false"}; }, 90s)) << output(1);
  main_window();
  // A window over the whole screen, then one over its top left corner only (the window stands
  // centred on the 1600 x 1000 screen).
  Process cover({"/usr/bin/xmessage", "-geometry", "1600x1000+0+0", "covering"}, env(), tmp_ / "cover-out",
                tmp_ / "cover-err");
  EXPECT_TRUE(eventually(
      [&] {
        return reports() == std::vector<std::string>{"false", "true"};
      },
      30s))
      << output(1);
  cover.kill(SIGTERM);
  cover.wait(10s);
  EXPECT_TRUE(eventually(
      [&] {
        return reports() == std::vector<std::string>{"false", "true", "false"};
      },
      30s))
      << output(1);
  // Over its top left corner only: the page hears nothing. Seen once the corner is mapped and a
  // window over the whole screen has come and gone above it, which the page hears as "true" and
  // then "false" (the corner alone covers nothing): a report for the corner would stand before
  // those or leave the last one out.
  Process corner({"/usr/bin/xmessage", "-title", "a corner", "-geometry", "500x400+100+100", "a corner"},
                 env(), tmp_ / "corner-out", tmp_ / "corner-err");
  ASSERT_TRUE(eventually(
      [&] {
        return !x({"xdotool", "search", "--onlyvisible", "--name", "^a corner$"}).empty();
      },
      30s));
  Process again({"/usr/bin/xmessage", "-geometry", "1600x1000+0+0", "covering"}, env(), tmp_ / "again-out",
                tmp_ / "again-err");
  EXPECT_TRUE(eventually(
      [&] {
        return reports() == std::vector<std::string>{"false", "true", "false", "true"};
      },
      30s))
      << output(1);
  again.kill(SIGTERM);
  again.wait(10s);
  EXPECT_TRUE(eventually(
      [&] {
        return reports() == std::vector<std::string>{"false", "true", "false", "true", "false"};
      },
      30s))
      << output(1);
}

TEST_F(WindowTest, FolderPickerAndYesNoBoxAnswerThePage) {
  fs::create_directories(tmp_ / "games");
  auto app =
      start("shell-test-host", {},
            {{"TARVESSIN_TEST_MODE", "dialogs"}, {"TARVESSIN_TEST_FOLDER", (tmp_ / "games").string()}});
  ASSERT_FALSE(main_window().empty());
  // Each box is a window over "main" (transient for it) titled as the page asked; answer it with
  // the keyboard.
  auto dialog = [&](const std::string& title) {
    for (const auto& i : ts::lines(x({"xdotool", "search", "--onlyvisible", "--name", "^" + title + "$"})))
      if (x({"xprop", "-id", i, "WM_TRANSIENT_FOR"}).find("window id") != std::string::npos) return i;
    return std::string();
  };
  auto answer = [&](const std::string& title, const std::string& keys) {
    std::string id;
    ASSERT_TRUE(eventually([&] { return !(id = dialog(title)).empty(); }, 60s)) << title;
    std::this_thread::sleep_for(300ms);
    x({"xdotool", "windowactivate", "--sync", id});
    x({"xdotool", "key", keys});
    EXPECT_TRUE(eventually([&] { return dialog(title) != id; }, 10s)) << title;
  };
  answer("Tarvessin", "alt+y");
  answer("Tarvessin", "Escape");
  answer("Install folder", "Return");
  answer("Install folder", "Escape");
  answer("Tarvessin", "Return");
  answer("Tarvessin", "Escape");
  answer("Tarvessin", "Return");
  ASSERT_EQ(app->wait(60s), 0);
  EXPECT_EQ(ts::lines(output(1)),
            (std::vector<std::string>{"REPORT yes-no \"Yes\"", "REPORT yes-no \"No\"",
                                      "REPORT folder \"" + (tmp_ / "games").string() + "\"",
                                      "REPORT folder null", "REPORT confirm true", "REPORT confirm false",
                                      "REPORT alert closed", "DONE"}));
  // The dialogs store their state through GSettings: in memory here, never through dconf.
  EXPECT_EQ(ts::read_file(tmp_ / "err1").find("dconf"), std::string::npos) << ts::read_file(tmp_ / "err1");
}

// A folder whose name is not UTF-8 cannot travel to the page as a JSON text; the page gets a
// clear error through its usual failure path instead of a reply it cannot parse.
TEST_F(WindowTest, FolderPickerRefusesANameThatIsNotUtf8) {
  const std::string odd = (tmp_ / "games").string() + "/caf\xe9-\xff";
  fs::create_directories(fs::path(odd));
  // The picker opens in the launcher's working folder ("."), which is the odd folder itself.
  auto app = start("shell-test-host", {},
                   {{"TARVESSIN_TEST_MODE", "picker"}, {"TARVESSIN_TEST_FOLDER", "."}, {"QX_TEST_CWD", odd}},
                   {}, {"/bin/sh", "-c", "cd \"$QX_TEST_CWD\" && exec \"$@\"", "sh"});
  ASSERT_FALSE(main_window().empty());
  std::string id;
  ASSERT_TRUE(eventually(
      [&] {
        auto ids = ts::lines(x({"xdotool", "search", "--onlyvisible", "--name", "^Install folder$"}));
        if (!ids.empty()) id = ids.front();
        return !id.empty();
      },
      60s));
  std::this_thread::sleep_for(300ms);
  x({"xdotool", "windowactivate", "--sync", id});
  x({"xdotool", "key", "Return"});
  ASSERT_EQ(app->wait(60s), 0) << ts::read_file(tmp_ / "err1");
  EXPECT_EQ(ts::lines(output(1)),
            (std::vector<std::string>{"REPORT folder failed the chosen folder's name is not valid UTF-8: " +
                                          (tmp_ / "games").string() + "/caf\uFFFD-\uFFFD",
                                      "DONE"}));
}

// The launcher's own page draws the title bar: a press on its logo moves the window, a double press
// on its empty part maximises and restores, a press on a button never moves it, and its two window
// buttons minimise and close.
TEST_F(WindowTest, PageTitleBarMovesMaximisesMinimisesAndCloses) {
  // A confirmed language, so that no first-run chooser lies over the bar.
  ts::write_file(tmp_ / "config/com.tarvessin.launcher/settings.json", R"({"locale": "en"})");
  auto app = start("tarvessin-launcher");
  std::string w = main_window();
  ASSERT_FALSE(w.empty());
  auto at = [&] {
    return std::pair{std::stoi(wininfo(w, "Absolute upper-left X")),
                     std::stoi(wininfo(w, "Absolute upper-left Y"))};
  };
  auto point = [&](int px, int py) {
    return std::vector<std::string>{std::to_string(px), std::to_string(py)};
  };
  auto move_to = [&](int px, int py) {
    auto p = point(px, py);
    x({"xdotool", "mousemove", "--sync", p[0], p[1]});
  };
  // Presses the primary button at (px, py) and drags by (100, 50); true when the window followed.
  auto drag = [&](int px, int py, std::chrono::milliseconds patience) {
    auto [wx, wy] = at();
    move_to(px, py);
    x({"xdotool", "mousedown", "1"});
    bool followed = eventually(
        [&] {
          move_to(px + 99, py + 50);
          move_to(px + 100, py + 50);
          std::this_thread::sleep_for(100ms);
          return at() == std::pair{wx + 100, wy + 50};
        },
        patience);
    x({"xdotool", "mouseup", "1"});
    if (!followed) {
      // A press that reached the page late may still put the window manager into its move mode,
      // which then follows the pointer without a button; Escape ends it and puts the window back.
      x({"xdotool", "key", "Escape"});
      std::this_thread::sleep_for(500ms);
    }
    return followed;
  };

  // Until the page has drawn its bar a press falls on nothing, so press again until it takes.
  auto [x0, y0] = at();
  ASSERT_TRUE(eventually([&] { return drag(at().first + 26, at().second + 20, 8s); }, 120s))
      << "the logo did not move the window";
  auto [x1, y1] = at();
  EXPECT_EQ(x1, x0 + 100);
  EXPECT_EQ(y1, y0 + 50);
  const int width = std::stoi(wininfo(w, "Width"));

  // The settings button, left of the two window buttons, is no drag region.
  EXPECT_FALSE(drag(x1 + width - 110, y1 + 20, 3s));
  EXPECT_EQ(at(), (std::pair{x1, y1}));

  auto maximised = [&] {
    return x({"xprop", "-id", w, "_NET_WM_STATE"}).find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  };
  std::this_thread::sleep_for(600ms);
  move_to(x1 + width / 2, y1 + 20);
  x({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"});
  ASSERT_TRUE(eventually(maximised, 15s));
  EXPECT_TRUE(eventually([&] { return wininfo(w, "Width") == "1600"; }, 15s)) << wininfo(w, "Width");
  std::this_thread::sleep_for(600ms);
  move_to(at().first + 800, at().second + 20);
  x({"xdotool", "click", "--repeat", "2", "--delay", "60", "1"});
  EXPECT_TRUE(eventually([&] { return !maximised(); }, 15s));
  EXPECT_TRUE(eventually([&] { return wininfo(w, "Width") == std::to_string(width); }, 15s));

  // Minimise is the left one of the two 44 px window buttons at the bar's end, close the right one.
  std::this_thread::sleep_for(600ms);
  auto [x2, y2] = at();
  move_to(x2 + width - 66, y2 + 20);
  x({"xdotool", "click", "1"});
  ASSERT_TRUE(eventually([&] { return wm_state(w).find("Iconic") != std::string::npos; }, 15s))
      << wm_state(w);
  x({"xdotool", "windowactivate", w});
  ASSERT_TRUE(eventually([&] { return wm_state(w).find("Normal") != std::string::npos; }, 15s))
      << wm_state(w);
  std::this_thread::sleep_for(600ms);
  auto [x3, y3] = at();
  move_to(x3 + width - 22, y3 + 20);
  x({"xdotool", "click", "1"});
  EXPECT_EQ(app->wait(30s), 0);
}

// A free TCP port on 127.0.0.1, as the kernel hands one out.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool listens(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// With either of WebKit's inspector variables set, the shipped launcher's page is no inspectable
// target on any port; the automation build, which WebDriver drives through them, shows that each
// would work. WebKit honours one of the two at a time, so each gets a start of its own.
TEST_F(WindowTest, ShippedLauncherOpensNoInspectorPort) {
  const bool control = fs::exists(ts::bin("tarvessin-launcher-automation"));
  for (const std::string variable : {"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}) {
    for (const std::string program : {"tarvessin-launcher", "tarvessin-launcher-automation"}) {
      if (program != "tarvessin-launcher" && !control) continue;
      SCOPED_TRACE(program + " with " + variable);
      const int port = free_port();
      auto app = start(program, {}, {{variable, "127.0.0.1:" + std::to_string(port)}});
      ASSERT_FALSE(main_window().empty());
      // The web process is started once the web context is made, which is when WebKit opens its
      // inspector server if its environment asks for one; it inherits the launcher's environment
      // as it was by then.
      pid_t web = 0;
      ASSERT_TRUE(eventually([&] { return (web = web_process_of(app->pid())) != 0; }, 20s))
          << "no web process";
      const std::string environment = '\0' + ts::read_file("/proc/" + std::to_string(web) + "/environ");
      const bool inherited = environment.find('\0' + variable + "=") != std::string::npos;
      if (program == "tarvessin-launcher") {
        EXPECT_FALSE(inherited) << variable << " reached the web process";
        EXPECT_FALSE(listens(port)) << variable << " was honoured";
      } else {
        EXPECT_TRUE(inherited) << "the control's web process lacks " << variable;
        EXPECT_TRUE(eventually([&] { return listens(port); }, 20s)) << "the control never listened";
      }
      app->kill(SIGKILL);
      ASSERT_TRUE(app->wait(20s));
      ASSERT_TRUE(eventually(
          [&] {
            return x({"xdotool", "search", "--onlyvisible", "--name", "^Tarvessin$"}).empty();
          },
          20s));
    }
  }
}

// A running instance that takes no connection at all (its backlog full): a second start gives up
// after its time limit and says so, instead of waiting forever.
TEST(SecondStart, GivesUpOnAnInstanceThatDoesNotAnswer) {
  ts::TempDir tmp;
  const fs::path dir = tmp / "run/com.tarvessin.launcher";
  fs::create_directories(dir);
  fs::permissions(tmp / "run", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  // This test is the "running instance": it holds the lock and listens, but never accepts.
  int lock = open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0);
  const std::string sock = (dir / "instance.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (;;) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      break;
    }
    queued.push_back(fd);
  }

  ts::RunOptions opts;
  opts.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  opts.env_set = gui_sanitizer_env();
  opts.env_set["XDG_RUNTIME_DIR"] = (tmp / "run").string();
  opts.env_set["HOME"] = tmp.path().string();
  opts.timeout_s = 60;
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ts::run({ts::bin("tarvessin-launcher").string()}, opts);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "[лаунчер] не запустился: single instance: the running instance did not answer within 10 s: "
            "Resource temporarily unavailable (os error 11)\n");
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 40s);
  for (int fd : queued) close(fd);
  close(listener);
  close(lock);
}

TEST(NoDisplay, ExitsOneWithTheStartupLine) {
  ts::TempDir tmp;
  fs::create_directories(tmp / "run");
  ts::RunOptions opts;
  opts.env_unset = {"DISPLAY", "WAYLAND_DISPLAY"};
  opts.env_set = gui_sanitizer_env();
  opts.env_set["XDG_RUNTIME_DIR"] = (tmp / "run").string();
  opts.env_set["HOME"] = tmp.path().string();
  auto r = ts::run({ts::bin("tarvessin-launcher").string()}, opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[лаунчер] не запустился: cannot open display\n");
}

}  // namespace
