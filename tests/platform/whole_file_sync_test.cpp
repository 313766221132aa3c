// Whole-file writes reach the disk in the order that survives a power cut: the temporary file's
// bytes, synced once the last of them is written, before the rename, and the rename (the folder's
// entries) after it. Seen from outside, in the system calls that strace records of a real run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/game_folder.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing_support;

// Run by the test below under strace, with the folder to write in.
TEST(WholeFileWrites, DISABLED_WriteOneOfEachKind) {
  const char* dir = std::getenv("QX_TEST_SYNC_DIR");
  ASSERT_NE(dir, nullptr);
  ASSERT_TRUE(platform::replace_file(fs::path(dir) / "settings.json", "{}"));
  auto folder = platform::GameFolder::open(fs::path(dir) / "game");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(folder->replace_file("state.json", "state.json.tmp", 0644,
                                   [](const platform::PieceWriter& write) { return write("{}"); }));
}

struct Call {
  std::string name;  // the system call
  std::string args;
  std::string result;
};

std::vector<Call> calls_of(const std::string& log) {
  static const std::regex line(R"(^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+).*$)");
  std::vector<Call> out;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back({m[1], m[2], m[3]});
  }
  return out;
}

// The descriptor a call works on: its first argument.
std::string first_arg(const Call& c) {
  return c.args.substr(0, c.args.find(','));
}

bool is_write(const Call& c) {
  return c.name == "write" || c.name == "writev" || c.name.starts_with("pwrite");
}

// Where the temporary file `temp` is made, written, synced after its last write, renamed over
// `target`, and the folder synced after: a text saying what is missing or out of order.
std::string order_of(const std::vector<Call>& calls, const std::string& temp, const std::string& target) {
  std::optional<std::size_t> opened, written, synced, renamed, folder_synced;
  std::string temp_fd, folder_fd;
  bool temp_open = false;  // the descriptor still names the temporary file
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Call& c = calls[i];
    const bool on_temp = temp_open && first_arg(c) == temp_fd;
    if (!opened && c.name.starts_with("openat") && c.args.find(temp + "\"") != std::string::npos &&
        c.args.find("O_CREAT") != std::string::npos) {
      opened = i;
      temp_fd = c.result;
      temp_open = true;
    } else if (on_temp && is_write(c)) {
      written = i;
    } else if (on_temp && (c.name == "fsync" || c.name == "fdatasync")) {
      synced = i;
    } else if (on_temp && c.name == "close") {
      temp_open = false;
    } else if (opened && !renamed && c.name.starts_with("rename") &&
               c.args.find(temp + "\"") != std::string::npos && c.args.ends_with(target + "\"")) {
      renamed = i;
    } else if (renamed && !folder_synced && c.name.starts_with("openat") &&
               c.args.find("O_DIRECTORY") != std::string::npos) {
      folder_fd = c.result;
    } else if (renamed && !folder_synced && c.name == "fsync" && c.args == folder_fd) {
      folder_synced = i;
    }
  }
  if (!opened) return "no temporary file";
  if (!written) return "nothing written to the temporary file";
  if (!renamed) return "no rename";
  if (!synced || *synced > *renamed) return "the temporary file is not synced before the rename";
  if (*synced < *written) return "the temporary file is written after its sync";
  if (!folder_synced) return "the folder is not synced after the rename";
  return "written, synced, renamed, folder synced";
}

TEST(WholeFileWrites, SyncTheTemporaryFileBeforeTheRenameAndTheFolderAfterIt) {
  ts::TempDir tmp;
  fs::create_directories(tmp / "game");
  const fs::path log = tmp / "strace.log";
  auto r = ts::run(
      {"strace", "-f", "-o", log.string(), "-e",
       "trace=openat,openat2,write,writev,pwrite64,pwritev,pwritev2,fsync,fdatasync,close,rename,renameat,"
       "renameat2",
       ts::bin("platform_tests").string(), "--gtest_filter=WholeFileWrites.DISABLED_WriteOneOfEachKind",
       "--gtest_also_run_disabled_tests"},
      {.env_set = {{"QX_TEST_SYNC_DIR", tmp.path().string()},
                   // The sanitizer build's leak check cannot run under a tracer.
                   {"ASAN_OPTIONS", "detect_leaks=0"}}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<Call> calls = calls_of(ts::read_file(log));
  EXPECT_EQ(order_of(calls, ".tmp", "settings.json"), "written, synced, renamed, folder synced")
      << "settings file";
  EXPECT_EQ(order_of(calls, "state.json.tmp", "state.json"), "written, synced, renamed, folder synced")
      << "game folder";
}

}  // namespace
