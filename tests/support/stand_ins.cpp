/*
 * Prepares a temporary folder with a bin folder holding copies of the sudo and systemctl scripts,
 * and a state folder the scripts find through NUVEK_STANDIN_STATE. Tests steer the scripts only by
 * writing, removing or piping files named after each verb in the state folder. They read back what
 * was run from calls.log.
 */
#include "support/stand_ins.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nuvek::testing {
namespace {

namespace fs = std::filesystem;

// The scripts read their answers and write the calls log under this folder.
constexpr const char* kStateVariable = "NUVEK_STANDIN_STATE";

fs::path state_dir(const TempDir& dir) { return dir / "state"; }

void write_or_remove(const fs::path& path, const std::optional<std::string>& content) {
  if (content) {
    write_file(path, *content);
  } else {
    // std::filesystem::remove does not treat a missing file as an error, so clearing an answer
    // that was never set does not throw.
    fs::remove(path);
  }
}

}  // namespace

StandIns::StandIns() {
  fs::create_directories(bin_dir());
  fs::create_directories(state_dir(dir_));
  const fs::path scripts = fs::path(NUVEK_TEST_SUPPORT_DIR) / "stand-ins";
  for (const char* name : {"sudo", "systemctl"}) {
    // A copy with explicit permissions does not depend on the checkout's modes.
    fs::copy_file(scripts / name, bin_dir() / name, fs::copy_options::overwrite_existing);
    fs::permissions(bin_dir() / name, fs::perms(0755), fs::perm_options::replace);
  }
  // Starts calls.log empty so that calls and wait_for_call see only calls made while this object
  // exists.
  write_file(state_dir(dir_) / "calls.log", "");
}

void StandIns::answer(const std::string& verb, const SystemctlAnswer& answer) {
  const fs::path base = state_dir(dir_) / verb;
  auto file = [&](const char* suffix) { return fs::path(base.string() + suffix); };
  std::ostringstream seconds;
  seconds.precision(6);
  seconds << std::fixed << answer.sleep_seconds;
  // A sleep of zero or less removes the file; otherwise it is written with six decimals, e.g. 1.5
  // as 1.500000.
  write_or_remove(file(".sleep"), answer.sleep_seconds > 0 ? std::optional(seconds.str()) : std::nullopt);
  // The output texts and the exit code convert to a set optional, so these files are always
  // written, empty text included.
  write_or_remove(file(".stdout"), answer.stdout_text);
  write_or_remove(file(".stderr"), answer.stderr_text);
  write_or_remove(file(".kill"),
                  answer.kill_timeout_with ? std::optional(std::to_string(*answer.kill_timeout_with)) : std::nullopt);
  write_or_remove(file(".exit"), std::to_string(answer.exit_code));
}

void StandIns::hold(const std::string& verb) {
  const fs::path gate = state_dir(dir_) / (verb + ".gate");
  // mkfifo fails if the gate already exists, so holding a verb twice without a release throws.
  if (::mkfifo(gate.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + gate.string());
}

void StandIns::release(const std::string& verb) {
  const fs::path gate = state_dir(dir_) / (verb + ".gate");
  // Opening for writing waits for the held reader; removing the pipe before
  // closing it means no later call waits again.
  const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("open " + gate.string());
  fs::remove(gate);
  ::close(fd);
}

void StandIns::refuse_sudo() { write_file(state_dir(dir_) / "sudo.refuse", ""); }

std::vector<std::string> StandIns::calls() const {
  std::vector<std::string> lines;
  std::ifstream in(state_dir(dir_) / "calls.log", std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool StandIns::wait_for_call(const std::string& call, std::chrono::milliseconds limit) const {
  return wait_for_line(state_dir(dir_) / "calls.log", call, limit);
}

EnvEdits StandIns::env() const {
  const char* path = std::getenv("PATH");
  return {
      {"PATH", bin_dir().string() + ":" + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin")},
      {kStateVariable, state_dir(dir_).string()},
  };
}

fs::path StandIns::bin_dir() const { return dir_ / "bin"; }

}  // namespace nuvek::testing
