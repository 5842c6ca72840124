// Test support: the built program in server mode as a long-lived child
// process, ready once its banner is on standard output, killed at the end.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/unique_fd.h"
#include "support/process.h"

namespace nuvek::testing {

// A TCP port on the loopback address that was free when asked (IPv4
// 127.0.0.1, or IPv6 ::1).
uint16_t free_loopback_port(bool ipv6 = false);

class ServerProcess {
 public:
  // Starts build/nuvek-edge-updater without arguments and with `env` applied
  // (NUVEK_EDGE_UPDATER_GRPC_ADDR among it), in a process group of its own,
  // and waits for the first line of its standard output. The child is killed
  // if this test process dies. `command` replaces the program, e.g. with an
  // emulator and another build of it.
  explicit ServerProcess(const EnvEdits& env, std::chrono::seconds limit = std::chrono::seconds(30),
                         std::vector<std::string> command = {});
  // Kills the server's process group (SIGKILL) and reaps it.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // The first line, without its line feed; empty when the server exited or
  // the limit passed before it printed one.
  const std::string& banner() const { return banner_; }
  // Everything written to standard error so far.
  std::string stderr_text() const;
  // Still running (not exited, not killed)?
  bool running() const;
  void signal(int signal) const;
  // Waits up to `limit` for the server to end; its status (exit code, or
  // 128 + signal), or nothing when it still runs.
  std::optional<int> wait_for_exit(std::chrono::milliseconds limit);

 private:
  TempDir dir_;
  int pid_ = -1;
  mutable bool reaped_ = false;
  UniqueFd stdout_fd_;
  std::string banner_;
};

}  // namespace nuvek::testing
