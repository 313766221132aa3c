/*
 * Starts child programs with posix_spawn and tracks their exit, then uses them to bring up an X
 * session for the window tests. Process keeps the exit code once it has reaped the child, so later
 * calls to wait, kill and the destructor never touch a pid that may have been reused. XSession
 * starts Xvfb, lets it choose a display number, and starts openbox on that display. It also keeps
 * a temporary folder for the server and window manager logs, and takes everything down in reverse
 * order. The free functions build environments for GUI programs and run X tools against a display.
 */
#include "tests/shell/x_session.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "tests/support/test_support.h"

namespace shell_test {

namespace {

// A normal exit gives its own code and death by a signal gives 128 + the signal number; for
// example, SIGKILL (9) gives 137.
int decode_status(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Takes only PATH, HOME and LANG, and only those that are set here; everything else in this
// process's environment stays out.
std::map<std::string, std::string> base_env(const std::string& display) {
  std::map<std::string, std::string> env;
  for (const char* k : {"PATH", "HOME", "LANG"})
    if (const char* v = std::getenv(k)) env[k] = v;
  env["DISPLAY"] = display;
  return env;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& out, const fs::path& err) {
  std::vector<std::string> env_strings;
  // envp points into env_strings, so these strings must outlive the posix_spawn call.
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // args needs char*, and data() of a const string gives const char*, hence the copy.
  std::vector<std::string> argv_copy = argv;
  for (auto& s : argv_copy) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Appending rather than truncating keeps the output of an earlier Process that used the same
  // files, such as the first openbox attempt.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // posix_spawn does not search PATH, so argv[0] must be a full path.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

Process::~Process() {
  // A child that was never reaped is killed, then given up to 5 s to be reaped so it does not stay
  // a zombie.
  if (!code_) {
    kill(SIGKILL);
    wait(std::chrono::seconds(5));
  }
}

// Checks waitpid without blocking every 20 ms until the deadline; even a zero timeout gets one
// check.
std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  if (code_) return code_;
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = decode_status(status);
      return code_;
    }
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Process::kill(int signal) {
  // Once the code is known the pid may belong to another process, so no signal is sent.
  if (!code_ && pid_ > 0) ::kill(pid_, signal);
}

XSession::XSession() {
  char tmpl[] = "/tmp/tarvessin-x-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  // -displayfd lets the server pick a free display number and tell us which.
  int fds[2];
  // The pipe is made without close-on-exec so that Xvfb inherits the write end whose number it is
  // given.
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  std::map<std::string, std::string> env;
  if (const char* p = std::getenv("PATH")) env["PATH"] = p;
  {
    std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                     "-screen",       "0",          "1600x1000x24",
                                     "-nolisten",     "tcp"};
    xvfb_ = std::make_unique<Process>(argv, env, dir_ / "xvfb.out", dir_ / "xvfb.err");
  }
  // Closing this side's write end lets read see end-of-file if Xvfb exits without writing;
  // otherwise the read would block for good.
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  display_ = ":" + number;
  // xprop prints "window id" only when the root carries that property; a failed run gives "" from
  // x_tool and counts as not yet running.
  auto wm_running = [&] {
    return x_tool(display_, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
           std::string::npos;
  };
  bool up = false;
  // A second try when the window manager gave up during start-up under a heavily loaded machine.
  for (int attempt = 0; attempt < 2 && !up; ++attempt) {
    // Assigning the new Process destroys the previous attempt's, which kills it.
    wm_ = std::make_unique<Process>(std::vector<std::string>{"/usr/bin/openbox"}, base_env(display_),
                                    dir_ / "openbox.out", dir_ / "openbox.err");
    up = eventually(wm_running, std::chrono::seconds(20));
  }
  if (!up) {
    std::error_code ec;
    std::string err =
        fs::exists(dir_ / "openbox.err", ec) ? testing_support::read_file(dir_ / "openbox.err") : "";
    throw std::runtime_error("openbox did not start on " + display_ + ": " + err);
  }
}

XSession::~XSession() {
  // openbox is stopped before the server it draws on; the error_code keeps a failed removal from
  // throwing out of the destructor.
  wm_.reset();
  xvfb_.reset();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::map<std::string, std::string> gui_sanitizer_env() {
  std::map<std::string, std::string> env;
  for (const char* k : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
    if (const char* v = std::getenv(k)) env[k] = v;
  // A caller's LSAN_OPTIONS goes first and the suppressions follow; for example "verbosity=1"
  // becomes "verbosity=1:suppressions=…/gui_leaks.supp:print_suppressions=0".
  std::string lsan = "suppressions=" + testing_support::source_file("shell/gui_leaks.supp").string() +
                     ":print_suppressions=0";
  if (const char* v = std::getenv("LSAN_OPTIONS")) lsan = std::string(v) + ":" + lsan;
  env["LSAN_OPTIONS"] = lsan;
  return env;
}

std::map<std::string, std::string> gui_window_env() {
  std::map<std::string, std::string> env = gui_sanitizer_env();
  env["GSETTINGS_BACKEND"] = "memory";
  return env;
}

std::string x_tool(const std::string& display, const std::vector<std::string>& argv) {
  testing_support::RunOptions opts;
  opts.env_set["DISPLAY"] = display;
  opts.timeout_s = 20;
  auto r = testing_support::run(argv, opts);
  // A nonzero exit gives "", so callers cannot tell a failed tool from empty output.
  return r.exit_code == 0 ? r.out : std::string();
}

}  // namespace shell_test
