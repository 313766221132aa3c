#pragma once
// What the window tests need around the program: an Xvfb server with a window manager (openbox,
// so that size hints, minimising and activation behave as on a desktop), programs started in the
// background with their output in files, and the X tools as independent observers.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shell_test {

namespace fs = std::filesystem;

class Process {
 public:
  // Starts argv[0] (a path) with exactly `env`, standard output and error going to the two files.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const fs::path& out, const fs::path& err);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code (128 + N for signal N), or nullopt if it is still running after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  void kill(int signal);

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

class XSession {
 public:
  XSession();  // starts Xvfb on a free display and openbox on it; throws on failure
  ~XSession();
  const std::string& display() const { return display_; }

 private:
  std::string display_;
  std::unique_ptr<Process> xvfb_, wm_;
  fs::path dir_;
};

// The sanitizer settings for a GUI program under test: the caller's, plus the suppressions of the
// GUI libraries' own leaks.
std::map<std::string, std::string> gui_sanitizer_env();
// What every program with a window gets in these tests: the sanitizer settings and GTK's settings
// kept in memory (there is no session bus for dconf, which would warn at every write).
std::map<std::string, std::string> gui_window_env();

// Runs an X tool against `display` and gives its standard output ("" on failure).
std::string x_tool(const std::string& display, const std::vector<std::string>& argv);

// Polls `pred` every 50 ms until it holds or `timeout` passes.
template <class F>
bool eventually(F pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace shell_test
