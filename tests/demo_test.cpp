// The one-command demo (scripts/demo.sh) on this test build, without a
// terminal: it must reach its end with every binary updated in its sandbox,
// and leave nothing running, nothing listening and no temporary folder
// behind, also when interrupted with Ctrl-C.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/catalogue.h"
#include "support/https_server.h"
#include "support/process.h"

extern char** environ;

namespace nuvek::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::vector<std::string> demo_command() {
  const fs::path source = fs::path(NUVEK_TEST_SUPPORT_DIR).parent_path().parent_path();
  return {"bash", (source / "scripts" / "demo.sh").string(), "--use-build", updater_path().parent_path().string()};
}

// The first group of every match of `pattern` in `text`.
std::vector<std::string> captures(const std::string& text, const std::string& pattern) {
  std::vector<std::string> found;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it) {
    found.push_back((*it)[1]);
  }
  return found;
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

bool process_exists(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

bool loopback_port_accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Every process the demo reported starting ("(pid N)") is gone, every port it
// served on is closed, and its temporary folder is removed.
void expect_nothing_left(const std::string& out) {
  const auto pids = captures(out, R"(\(pid ([0-9]+)\))");
  EXPECT_FALSE(pids.empty()) << out;
  for (const auto& pid : pids) EXPECT_FALSE(process_exists(std::stoi(pid))) << "pid " << pid << " still runs";
  for (const auto& port : captures(out, R"(://127\.0\.0\.1:([0-9]+))")) {
    EXPECT_FALSE(loopback_port_accepts(std::stoi(port))) << "port " << port << " still accepts connections";
  }
  const auto folders = captures(out, R"(everything below lives in (\S+)\))");
  ASSERT_EQ(folders.size(), 1u) << out;
  EXPECT_FALSE(fs::exists(folders[0])) << folders[0];
}

// Runs `argv` in a process group of its own with both output streams in one
// pipe; once the output shows `marker`, sends SIGINT to the whole group, as
// Ctrl-C in a terminal does. Returns the output and the exit status.
RunResult interrupt_when(const std::vector<std::string>& argv, const std::string& marker) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> args = argv;
  std::vector<char*> c_args;
  for (auto& arg : args) c_args.push_back(arg.data());
  c_args.push_back(nullptr);
  pid_t pid;
  const int spawned = posix_spawnp(&pid, c_args[0], &actions, &attributes, c_args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("spawn " + argv[0]);
  }

  RunResult result;
  bool interrupted = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd readable = {out[0], POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    char buffer[65536];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
    if (n > 0) result.out.append(buffer, static_cast<size_t>(n));
    if (!interrupted && result.out.find(marker) != std::string::npos) {
      ::kill(-pid, SIGINT);
      interrupted = true;
    }
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    if (run_program({"/usr/bin/python3", "-c", "import grpc, grpc_tools, rich"}).exit_status != 0) {
      GTEST_SKIP() << "python3-grpcio, python3-grpc-tools or python3-rich is not installed";
    }
  }
};

TEST_F(Demo, RunsToTheEndWithEveryBinaryUpdatedAndLeavesNothingBehind) {
  const RunResult run = run_program(demo_command());

  ASSERT_EQ(run.exit_status, 0) << run.out << run.err;
  // Text, JSON lines, the signed build and the HMI client succeed; the
  // corrupt object and the unsigned one fail, and their error lines are all
  // that reaches standard error.
  EXPECT_EQ(count(run.out, "\nexit status 0\n"), 4u) << run.out;
  EXPECT_EQ(count(run.out, "\nexit status 1\n"), 2u) << run.out;
  EXPECT_TRUE(std::regex_match(
      run.err, std::regex("downloaded file does not look like an ELF binary \\(wrong URL or corrupt object\\)\n"
                          "signature check failed for https://127\\.0\\.0\\.1:[0-9]+/Nuvek/"
                          "map-prefill-latest\\.firmware: HTTP 404 Not Found for https://127\\.0\\.0\\.1:[0-9]+/"
                          "Nuvek/map-prefill-latest\\.firmware\\.sig\n")))
      << run.err;
  EXPECT_THAT(run.out, HasSubstr("nuvek-edge-updater: 'map-daemon' updated successfully\n"));
  EXPECT_THAT(run.out, HasSubstr("\n  systemd[1]: Stopped map-daemon.service.\n"));
  EXPECT_THAT(run.out, HasSubstr("\nOutcome: nuvek-edge-updater finished successfully (exit code 0)\n"));

  const size_t summary = run.out.find("Every binary now runs build 1.4.0");
  ASSERT_NE(summary, std::string::npos) << run.out;
  const std::string listing = run.out.substr(summary);
  for (const auto binary : ALLOWED_BINARIES) {
    EXPECT_TRUE(std::regex_search(listing, std::regex("\n  " + std::string(binary) + " +0755  1\\.4\\.0\n")))
        << binary << " in:\n" << listing;
  }
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("left over")));
  expect_nothing_left(run.out);
}

TEST_F(Demo, CtrlCInServerModeStopsEverythingAndRemovesItsFolder) {
  const RunResult run = interrupt_when(demo_command(), "gRPC listening on http://");

  EXPECT_EQ(run.exit_status, 130) << run.out;
  EXPECT_THAT(run.out, HasSubstr("Stopped the firmware server (pid "));
  EXPECT_THAT(run.out, HasSubstr("Stopped the updater's gRPC server (pid "));
  expect_nothing_left(run.out);
}

}  // namespace
}  // namespace nuvek::testing
