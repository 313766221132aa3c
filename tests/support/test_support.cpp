/*
 * Provides the shared test helpers: temporary folders that are removed even after a test has
 * locked them down, whole-file reads and writes, and `run`, which starts a program without a
 * shell, feeds its standard input, collects its standard output and error, and kills it at a
 * deadline. `run` builds the child's environment from the parent's own, applying the option's
 * unsets and then its sets. `bin` and `source_file` resolve paths from build-time macros, and
 * `lines` splits captured output for assertions.
 */
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {
// An empty TMPDIR counts as unset, so the folder then goes under /tmp.
fs::path system_temp() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}
}  // namespace

TempDir::TempDir() : TempDir(system_temp()) {}

TempDir::TempDir(const fs::path& under) {
  // mkdtemp replaces the trailing six Xs in place, so the template is copied into a writable,
  // NUL-terminated buffer.
  std::string tmpl = (under / "tarvessin-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests make files unreadable or folders unwritable on purpose; give access back first.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because fs::permissions would otherwise change the link's target, which
    // may lie outside the folder.
    if (!it->is_symlink(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  // Every step reports into `ec` so that the destructor never throws; a folder that cannot be
  // removed is left behind.
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& p, std::string_view bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw std::runtime_error("cannot write " + p.string());
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

RunResult run(const std::vector<std::string>& argv, const RunOptions& opts) {
  // Every pipe end is close-on-exec; the dup2 file actions give the child its copies on 0, 1 and 2
  // without that flag, so no other pipe end reaches the child.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  // Unsets run before sets, so a key named in both ends up set: env_unset {"A"} with env_set {"A":
  // "1"} gives A=1.
  for (const auto& k : opts.env_unset) env.erase(k);
  for (const auto& [k, v] : opts.env_set) env[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (opts.cwd) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd->c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own, so a timeout can end the child and whatever it started.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid;
  int rc = posix_spawnp(&pid, argp[0], &fa, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent drops the child's ends at once; while it held a write end, its own reads would
  // never reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  RunResult res;
  std::size_t written = 0;
  int in_fd = in_pipe[1];
  // With no input, the write end closes at once, so a child that reads stdin sees end of file
  // instead of waiting.
  if (opts.stdin_data.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.timeout_s);
  int out_fd = out_pipe[0], err_fd = err_pipe[0];
  bool killed = false;
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
            .count());
    // Past the deadline the whole process group is killed, once, and polling goes on in one-second
    // waits until both output pipes reach end of file.
    if (left <= 0) {
      if (!killed) kill(-pid, SIGKILL);
      killed = true;
      left = 1000;
    }
    poll(fds, static_cast<nfds_t>(n), left);
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      // Each write sends only what remains; a failed write, or the last byte sent, closes stdin.
      if (fds[i].fd == in_fd) {
        ssize_t w = write(in_fd, opts.stdin_data.data() + written, opts.stdin_data.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == opts.stdin_data.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& dst = fds[i].fd == out_fd ? res.out : res.err;
      if (r > 0) {
        dst.append(buf, static_cast<std::size_t>(r));
      } else {
        // A read of zero or an error both close that stream; the loop ends once both output
        // streams are closed.
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported as 128 plus the signal, so a child killed at the timeout by
  // SIGKILL gives 137.
  res.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return res;
}

fs::path bin(const std::string& name) {
  return fs::path(TEST_BIN_DIR) / name;
}
fs::path source_file(const std::string& relative) {
  return fs::path(TEST_SOURCE_DIR) / relative;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      // A CR before the newline is dropped too. A final line without a newline is kept, but a
      // trailing newline adds no empty line: "a\r\nb" gives {"a", "b"}, and "a\n" gives {"a"}.
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace testing_support
