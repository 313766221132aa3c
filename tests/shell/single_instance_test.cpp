// The single-instance guard's folder and handover message. The guard's behaviour between real
// processes is in window_test.cpp.
#include "shell/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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
