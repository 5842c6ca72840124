// Test support: running the built program (or any program) with a chosen
// environment and collecting what an operator would see.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace nuvek::testing {

struct RunResult {
  int exit_status = -1;  // exit code, or 128 + signal
  std::string out;       // standard output bytes
  std::string err;       // standard error bytes
};

// Environment edits applied on top of the test's own environment:
// a value sets the variable, nullopt unsets it.
using EnvEdits = std::map<std::string, std::optional<std::string>>;

// The test's own environment with `edits` applied, as "NAME=value" entries.
std::vector<std::string> merged_environment(const EnvEdits& edits);

// Runs `argv` (argv[0] found through PATH unless it holds a slash), waits for
// it, and returns its status and both output streams.
RunResult run_program(const std::vector<std::string>& argv, const EnvEdits& env = {},
                      std::chrono::seconds limit = std::chrono::seconds(120));

// Waits up to `limit` for child `pid` to end and reaps it; its status
// (exit code, or 128 + signal), or nothing when it still runs.
std::optional<int> wait_for_exit(int pid, std::chrono::milliseconds limit);

// Runs build/nuvek-edge-updater with `args`.
RunResult run_updater(const std::vector<std::string>& args, const EnvEdits& env = {});

// The first line `fd` delivers within `limit`, without its line feed; empty
// when none came (end of file, or time ran out).
std::string read_line(int fd, std::chrono::steady_clock::duration limit);

// Waits until `done()` holds, asking again whenever something in `folder`
// changes (inotify, no polling). False when `limit` passes first.
bool wait_until(const std::filesystem::path& folder, const std::function<bool()>& done,
                std::chrono::milliseconds limit);

// Waits until `path` holds a line equal to `line`; false after `limit`.
bool wait_for_line(const std::filesystem::path& path, const std::string& line, std::chrono::milliseconds limit);

// The built program's path.
std::filesystem::path updater_path();

// Applies environment edits to this process for the scope, then restores
// the old values.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvEdits& edits);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory under /tmp, removed with everything in it at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A program started in the background (standard input from /dev/null, both
// output streams into files), for tests that act while it runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::vector<std::string>& argv, const EnvEdits& env);
  // Kills it (SIGKILL) unless it ended.
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram&) = delete;
  BackgroundProgram& operator=(const BackgroundProgram&) = delete;

  int pid() const { return pid_; }
  void signal(int signal) const;
  // Waits for the end (killing it after `limit`) and returns what it did.
  RunResult wait(std::chrono::seconds limit = std::chrono::seconds(120));

 private:
  TempDir dir_;
  int pid_ = -1;
  bool reaped_ = false;
};

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// Names of the entries of `dir`, sorted.
std::vector<std::string> list_dir(const std::filesystem::path& dir);
// Permission bits of `path` (including set-id and sticky bits).
unsigned file_mode(const std::filesystem::path& path);

}  // namespace nuvek::testing
