// Running child processes: starting one with chosen standard streams and
// environment, waiting for it, and running one to its end with both output
// streams captured.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "engine/error.h"

namespace nuvek {

// How a child ended.
struct ChildExit {
  std::optional<int> exit_code;  // set after a normal exit
  int signal = 0;                // the terminating signal otherwise
};

// How a child ended and what it wrote.
struct CommandOutput {
  std::optional<int> exit_code;  // set after a normal exit
  int signal = 0;                // the terminating signal otherwise
  std::string stdout_bytes;
  std::string stderr_bytes;

  // A normal exit with code 0.
  bool succeeded() const { return exit_code == 0; }
};

// What a started child gets. The descriptors are the caller's, above 2 (or
// the standard ones themselves); every other descriptor of ours stays closed
// in the child.
struct ChildSetup {
  // "NAME=value" entries; nothing: this process's environment.
  std::optional<std::vector<std::string>> environment;
  int stdin_fd = -1;  // -1: /dev/null
  int stdout_fd = STDOUT_FILENO;
  int stderr_fd = STDERR_FILENO;
  // The child leads a process group of its own, so that one kill(-pid)
  // reaches everything it starts.
  bool own_process_group = false;
};

// Starts argv[0], found through this process's PATH, with default SIGPIPE
// and an empty signal mask. Reap it with `wait_child`. Errors carry the
// operating system's error.
Result<pid_t> spawn_child(const std::vector<std::string>& argv, const ChildSetup& setup = {});

// Waits for `pid` to end (retrying after EINTR) and reaps it.
Result<ChildExit> wait_child(pid_t pid);

// Runs argv[0] as `spawn_child` does, with standard input from /dev/null and
// `environment` (nothing: ours). Reads both output streams together while the
// child runs (a child that fills both pipes never deadlocks us), then reaps it.
Result<CommandOutput> run_captured(const std::vector<std::string>& argv,
                                   const std::optional<std::vector<std::string>>& environment = std::nullopt);

}  // namespace nuvek
