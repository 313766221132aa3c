#pragma once
// Starting and waiting for processes: posix_spawn with an argument list, never a shell; and this
// process's own number, program, arguments, forks and replacement.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace platform {

// A process as the system numbers it.
using ProcessId = std::int64_t;

struct ProcessSpec {
  std::filesystem::path program;  // started as given; relative paths resolve against the current folder
  // When set, the program is started from this descriptor (O_PATH will do) and never looked up by
  // name: `program` then only names it, as argv[0] and in texts. The child keeps the descriptor
  // open, as an interpreter that runs a script reads the script through it.
  int program_fd = -1;
  std::vector<std::string> args;  // after argv[0], which is the program's path
  std::optional<std::filesystem::path> working_dir;
  bool new_session = false;  // setsid: the process outlives us and gets no signal of our terminal
  bool null_stdin = false;   // standard input from /dev/null instead of ours
};

// Starts the process with the inherited environment and standard streams. Gives its pid, or the
// errno of the failed start. Any thread.
std::expected<ProcessId, int> start_process(const ProcessSpec& spec);

// Waits for the process to end: its exit status, 128 + N for a process killed by signal N, or
// nothing when waiting fails. Any thread; one waiter per process.
std::optional<int> wait_process(ProcessId pid);

// This process's own number.
ProcessId own_process_id();
// Has `before` run in the thread that forks this process just before the fork, and after it
// `in_parent` in that thread and `in_child` in the child, whose only thread it is. For state that
// a lock guards, so that the child, which has none of the other threads, finds it whole. Nothing
// on a system that makes no process by copying this one. Any thread; the three stay registered.
void on_fork(void (*before)(), void (*in_parent)(), void (*in_child)());

// The path of the program this process runs, as the system names it now; "/proc/self/exe" when it
// cannot say.
std::filesystem::path own_executable();
// The arguments this process was started with, its program's name first.
std::vector<std::string> own_command_line();
// Replaces this process with `program`, started with `args` (its name first). The new image keeps
// the environment and the standard streams and inherits no other descriptor. Returns only when the
// replacement failed, with the system's error. Main thread, once nothing else needs the process.
base::Error replace_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace platform
