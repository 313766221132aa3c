/*
 * Starts children with posix_spawn, turning each ProcessSpec option into a spawn attribute or file
 * action, and waits for them with waitpid. The rest reads this process's identity from /proc and
 * replaces the process with execv.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

extern char** environ;

namespace platform {

std::expected<ProcessId, int> start_process(const ProcessSpec& spec) {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawnattr_init(&attr)) return std::unexpected(rc);
  if (int rc = posix_spawn_file_actions_init(&actions)) {
    posix_spawnattr_destroy(&attr);
    return std::unexpected(rc);
  }
  int rc = 0;
  // Each step runs only while rc is 0, so the first failing step's code is returned, after both
  // spawn objects are destroyed.
  if (spec.new_session) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  if (rc == 0 && spec.null_stdin)
    rc = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && spec.working_dir)
    rc = posix_spawn_file_actions_addchdir_np(&actions, spec.working_dir->c_str());
  // The descriptor's own entry in /proc is the file it holds, whatever its name now stands for. A
  // dup2 onto itself clears close-on-exec in the child alone.
  std::string by_descriptor;
  if (spec.program_fd >= 0) {
    by_descriptor = "/proc/self/fd/" + std::to_string(spec.program_fd);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&actions, spec.program_fd, spec.program_fd);
  }
  std::vector<std::string> args;
  args.push_back(spec.program.string());
  args.insert(args.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  // argv points into `args`, which must stay alive and unchanged until posix_spawn returns;
  // argv[0] is the program's path.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // `by_descriptor` lives until after the spawn, so its c_str pointer stays valid for the call.
  const char* started = spec.program_fd >= 0 ? by_descriptor.c_str() : spec.program.c_str();
  if (rc == 0) rc = posix_spawn(&pid, started, &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::optional<int> wait_process(ProcessId pid) {
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(static_cast<pid_t>(pid), &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return std::nullopt;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // E.g. a child killed by signal 9 gives 137, the number shells report.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return std::nullopt;
}

ProcessId own_process_id() {
  return ::getpid();
}

void on_fork(void (*before)(), void (*in_parent)(), void (*in_child)()) {
  pthread_atfork(before, in_parent, in_child);
}

std::filesystem::path own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path("/proc/self/exe") : p;
}

std::vector<std::string> own_command_line() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(f, arg, '\0')) args.push_back(arg);
  return args;
}

base::Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> texts = args;
  std::vector<char*> argv;
  for (auto& a : texts) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The new image must not inherit the old one's descriptors (a web view's connections, a lock).
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execv(program.c_str(), argv.data());
  // Reached only when execv failed; errno then holds the reason.
  return base::last_os_error();
}

}  // namespace platform
