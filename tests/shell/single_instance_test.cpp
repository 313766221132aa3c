// The single-instance guard's folder and handover message. The guard's behaviour between real
// processes is in window_test.cpp.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

class RuntimeEnv {
 public:
  explicit RuntimeEnv(const char* value) {
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    if (value)
      setenv("XDG_RUNTIME_DIR", value, 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  ~RuntimeEnv() {
    if (old_)
      setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }

 private:
  std::optional<std::string> old_;
};

unsigned mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

TEST(SingleInstanceFolder, IsCreatedPrivateInTheRuntimeFolder) {
  ts::TempDir tmp;
  RuntimeEnv env(tmp.path().c_str());
  auto dir = shell::SingleInstance::runtime_dir("com.example.one");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(*dir, tmp / "com.example.one");
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(SingleInstanceFolder, AWiderFolderOfOursIsNarrowed) {
  ts::TempDir tmp;
  RuntimeEnv env(tmp.path().c_str());
  fs::create_directories(tmp / "com.example.two");
  chmod((tmp / "com.example.two").c_str(), 0777);
  auto dir = shell::SingleInstance::runtime_dir("com.example.two");
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_EQ(mode_of(*dir), 0700u);
}

TEST(SingleInstanceFolder, ALinkOrAFileIsRefused) {
  ts::TempDir tmp;
  RuntimeEnv env(tmp.path().c_str());
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", tmp / "com.example.link");
  auto linked = shell::SingleInstance::runtime_dir("com.example.link");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), (tmp / "com.example.link").string() + " is not a folder");
  ts::write_file(tmp / "com.example.file", "x");
  EXPECT_FALSE(shell::SingleInstance::runtime_dir("com.example.file"));
}

class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~EnvVar() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

TEST(SingleInstanceFolder, WithoutARuntimeFolderAFolderInTheUsersCache) {
  ts::TempDir home;
  EnvVar h("HOME", home.path().c_str());
  // A relative runtime folder does not count either.
  for (const char* runtime : {static_cast<const char*>(nullptr), "run"}) {
    RuntimeEnv env(runtime);
    {
      EnvVar cache("XDG_CACHE_HOME", (home / "cache").c_str());
      auto dir = shell::SingleInstance::runtime_dir("com.example.fallback");
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, home / "cache/com.example.fallback/instance");
      EXPECT_EQ(mode_of(*dir), 0700u);
    }
    EnvVar cache("XDG_CACHE_HOME", nullptr);
    auto dir = shell::SingleInstance::runtime_dir("com.example.fallback");
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, home / ".cache/com.example.fallback/instance");
    EXPECT_EQ(mode_of(*dir), 0700u);
  }
}

TEST(SingleInstanceFolder, AnotherUsersFolderInTmpDoesNotStopTheStart) {
  // Another local user made the name a guard in /tmp would take, first.
  const std::string id = "com.example.squatted-" + std::to_string(getpid());
  const fs::path squatted = fs::path("/tmp") / (id + "-" + std::to_string(getuid()));
  ASSERT_EQ(mkdir(squatted.c_str(), 0777), 0);
  ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
  ts::TempDir home;
  EnvVar h("HOME", home.path().c_str());
  EnvVar cache("XDG_CACHE_HOME", nullptr);
  RuntimeEnv env(nullptr);
  auto guard = shell::SingleInstance::acquire(id, {"launcher"}, "/");
  fs::remove_all(squatted);
  ASSERT_TRUE(guard) << guard.error().text();
  ASSERT_TRUE(*guard);
  EXPECT_TRUE(fs::exists(home / ".cache" / id / "instance/instance.sock"));
}

// The guard in this process, its main loop on a thread of its own that counts its wake-ups. With
// the process out of descriptors, a queued connection cannot be accepted: the guard pauses between
// tries instead of spinning, takes the connection once descriptors are free again, closes it when
// it stays silent, and still answers a real hand-over.
TEST(SingleInstanceGuard, BacksOffWhenOutOfDescriptorsAndClosesSilentConnections) {
  using namespace std::chrono_literals;
  ts::TempDir tmp;
  RuntimeEnv env(tmp.path().c_str());
  auto guard = shell::SingleInstance::acquire("com.example.guard", {"first"}, "/");
  ASSERT_TRUE(guard) << guard.error().text();
  ASSERT_TRUE(*guard);
  std::mutex m;
  std::vector<std::vector<std::string>> starts;
  (*guard)->listen([&](std::vector<std::string> argv, std::string) {
    std::lock_guard l(m);
    starts.push_back(std::move(argv));
  });
  std::atomic<bool> stop{false};
  std::atomic<long> wakeups{0};
  std::thread loop([&] {
    while (!stop) {
      g_main_context_iteration(nullptr, TRUE);
      ++wakeups;
    }
  });

  const std::string sock = (tmp / "com.example.guard/instance.sock").string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.c_str(), sock.size() + 1);
  int silent = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);

  // Spend every descriptor: a limit just above those open now, then /dev/null until it is reached.
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 16);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> spent;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spent.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_EQ(connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  // The guard's main loop has nothing else to do: every wake-up is the guard's. Pausing a quarter
  // second between tries, it wakes a few times a second; one that spins wakes as fast as its
  // thread runs, many thousands of times even on a machine that gives it a sliver of a core.
  const long before = wakeups;
  std::this_thread::sleep_for(1500ms);
  const long woken = wakeups - before;
  for (int fd : spent) close(fd);
  setrlimit(RLIMIT_NOFILE, &old);
  EXPECT_LT(woken, 100) << "the guard woke " << woken << " times in 1.5 s";

  // Taken once there are descriptors again, then closed for its silence.
  pollfd p{.fd = silent, .events = POLLIN, .revents = 0};
  ASSERT_EQ(poll(&p, 1, 15000), 1) << "the silent connection stayed open";
  char c;
  EXPECT_EQ(recv(silent, &c, 1, 0), 0);
  close(silent);

  auto second = shell::SingleInstance::acquire("com.example.guard", {"second", "start"}, "/");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  // The start is handed on right after its acknowledgement.
  auto handed = [&] {
    std::lock_guard l(m);
    return starts;
  };
  for (int i = 0; i < 100 && handed().empty(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handed(), (std::vector<std::vector<std::string>>{{"second", "start"}}));
  stop = true;
  g_main_context_wakeup(nullptr);
  loop.join();
}

TEST(Handover, CarriesAnyArgumentsAndTheFolder) {
  std::vector<std::string> argv = {"/opt/Tarvessin Launcher/launcher", "--flag", "", "строка\nс переводом",
                                   "\"q\""};
  auto back = shell::decode_handover(shell::encode_handover(argv, "/home/user/Игры"));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->first, argv);
  EXPECT_EQ(back->second, "/home/user/Игры");
  for (const char* bad : {"", "{}", "{\"argv\":[1],\"cwd\":\"/\"}", "{\"argv\":[],\"cwd\":null}", "[]"})
    EXPECT_FALSE(shell::decode_handover(bad)) << bad;
}

}  // namespace
