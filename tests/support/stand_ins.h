// Test support: `sudo` and `systemctl` stand-ins placed first on PATH. They
// record every call and answer each verb with the exit status, output and
// behaviour a test chooses. The real `timeout` stays in charge.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace nuvek::testing {

// How `systemctl {verb} ...` behaves.
struct SystemctlAnswer {
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  // When set, the stand-in kills the `timeout` process with this signal, so
  // the updater sees `timeout` itself die by a signal.
  std::optional<int> kill_timeout_with;
  double sleep_seconds = 0;  // before answering
};

class StandIns {
 public:
  StandIns();

  // Sets the answer for a verb ("stop", "start"); the default is success.
  void answer(const std::string& verb, const SystemctlAnswer& answer);
  // Makes `sudo` refuse like `sudo -n` without a sudoers rule (exit 1,
  // "sudo: a password is required" on stderr) for every command.
  void refuse_sudo();

  // Holds every `systemctl {verb}` at its start until `release(verb)`: an
  // update can be kept inside its stop for as long as a test needs.
  void hold(const std::string& verb);
  // Lets the held call (one must be waiting or about to) and every later one
  // go on.
  void release(const std::string& verb);

  // Each call as one line: the program name and its arguments, separated by
  // single spaces, e.g. "sudo -n systemctl stop map-daemon.service" and
  // "systemctl stop map-daemon.service".
  std::vector<std::string> calls() const;
  // Waits until `call` (a line as in `calls`) was made; false after `limit`.
  bool wait_for_call(const std::string& call, std::chrono::milliseconds limit) const;

  // Environment edits that put the stand-ins first on PATH (the real
  // `timeout` is still found after them) and point them at this state.
  EnvEdits env() const;
  std::filesystem::path bin_dir() const;

 private:
  TempDir dir_;
};

}  // namespace nuvek::testing
