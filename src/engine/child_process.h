// Running a child process with captured output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/error.h"

namespace nuvek {

// How a child ended and what it wrote.
struct CommandOutput {
  std::optional<int> exit_code;  // set after a normal exit
  int signal = 0;                // the terminating signal otherwise
  std::string stdout_bytes;
  std::string stderr_bytes;

  // A normal exit with code 0.
  bool succeeded() const { return exit_code == 0; }
};

// Starts argv[0] found through PATH with the caller's environment and working
// directory, standard input from /dev/null, and no other descriptor of ours.
// Reads both output streams together while the child runs (a child that
// fills both pipes never deadlocks us), then reaps it. Errors carry the
// operating system's error.
Result<CommandOutput> run_captured(const std::vector<std::string>& argv);

}  // namespace nuvek
