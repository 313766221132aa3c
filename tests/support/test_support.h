#pragma once
// Helpers shared by the tests: temporary folders, files, and running the project's programs.
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  // The same below `under` (a file system of the test's choice, such as the tmpfs at /dev/shm).
  explicit TempDir(const fs::path& under);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& p) const { return path_ / p; }

 private:
  fs::path path_;
};

void write_file(const fs::path& p, std::string_view bytes);  // creates parent folders
std::string read_file(const fs::path& p);                    // throws on failure

// A finished program run.
struct RunResult {
  int exit_code = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::map<std::string, std::string> env_set;  // added to or replacing the inherited environment
  std::vector<std::string> env_unset;
  std::optional<fs::path> cwd;
  std::string stdin_data;
  int timeout_s = 120;  // the run is killed after this long
};

// Runs `argv` (argv[0] a path or a name on PATH), without a shell, and waits for it.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});

// A program built by this project, in build/bin.
fs::path bin(const std::string& name);
// A file in tests/ of the source tree (fixtures).
fs::path source_file(const std::string& relative);

// The lines of a text, without their line ends.
std::vector<std::string> lines(const std::string& text);

}  // namespace testing_support
