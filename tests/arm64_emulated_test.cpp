// The arm64 program, as cross-built for the device, run here under
// qemu-aarch64 (the :arm64 libraries that multi-arch installed serve as its
// library root): help, a refused target list, one-shot updates against the
// HTTPS server on loopback with the sudo/systemctl stand-ins, and the gRPC
// server answering a health call. Skipped when there is no arm64 test build.
#include <gtest/gtest.h>

#include <elf.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/grpc_client.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/server_process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

namespace fs = std::filesystem;

// Built by: scripts/build-arm64.sh build-arm64-test -DNUVEK_EXTRA_ROOTS_PEM=build-test/test-pki/ca.pem
const fs::path kArm64Updater = fs::path(NUVEK_TEST_SUPPORT_DIR) / "../../build-arm64-test/nuvek-edge-updater";

// Searches the PATH directories in order and returns the first executable named `name`. With PATH
// unset it searches /usr/bin:/bin. An empty entry between two colons becomes the bare `name`,
// which is then checked relative to the working directory.
std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
  }
  return std::nullopt;
}

bool is_aarch64_elf(const fs::path& file) {
  // Reads the file and keeps at most the 64-byte ELF64 header. A shorter file, or one that does
  // not start with the ELF magic, is refused before any header is copied.
  const std::string bytes = read_file(file).substr(0, sizeof(Elf64_Ehdr));
  if (bytes.size() < sizeof(Elf64_Ehdr) || bytes.compare(0, 4, ELFMAG) != 0) return false;
  Elf64_Ehdr header;
  // Copying into a local header avoids reading the struct in place from the string's buffer, which
  // may not be aligned for it.
  std::memcpy(&header, bytes.data(), sizeof header);
  // Only the machine field is compared. The class and byte-order bytes of the identification are
  // not checked.
  return header.e_machine == EM_AARCH64;
}

class Arm64Emulated : public ::testing::Test {
 protected:
  // A missing arm64 build or missing qemu skips the test. The static qemu is tried first. An
  // existing file that is not an aarch64 ELF fails the test instead of skipping it.
  void SetUp() override {
    if (!fs::exists(kArm64Updater)) GTEST_SKIP() << "no arm64 test build at " << kArm64Updater.lexically_normal();
    qemu_ = find_on_path("qemu-aarch64-static");
    if (!qemu_) qemu_ = find_on_path("qemu-aarch64");
    if (!qemu_) GTEST_SKIP() << "qemu-aarch64 (package qemu-user-static) is not installed";
    ASSERT_TRUE(is_aarch64_elf(kArm64Updater)) << kArm64Updater << " is not an arm64 program";
  }

  // Makes qemu the program and the updater its first argument, so every test runs the arm64 binary
  // through the emulator. SetUp has already made sure qemu_ holds a path before any test calls
  // this.
  std::vector<std::string> command(const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {qemu_->string(), kArm64Updater.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::optional<fs::path> qemu_;
};

TEST_F(Arm64Emulated, PrintsHelp) {
  const RunResult run = run_program(command({"--help"}));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("Pi edge firmware deploy engine (gRPC for HMI; optional one-shot for automation).\n"))
      << run.out;
}

// The whole list is refused if any one name is unknown. The expected result is exit status 2, the
// catalogue's message on stderr, nothing on stdout, and an install directory that stays empty even
// though map-daemon was a valid name.
TEST_F(Arm64Emulated, RefusesAnUnknownBinaryAndTouchesNothing) {
  TempDir bin;
  const RunResult run = run_program(command({"--binary", "map-daemon,flux-capacitor"}),
                                    {{"DRAVIX_BIN_DIR", bin.path().string()}});
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "Unsupported binary 'flux-capacitor'. Allowed: task-engine, nuvek-finder, nuvek-navi-daemon, "
            "map-daemon, map-prefill, trip-planner\n");
  EXPECT_EQ(list_dir(bin.path()), std::vector<std::string>{});
}

TEST_F(Arm64Emulated, UpdatesAUnitBinaryAndAFileOnlyBinary) {
  if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
  HttpsServer server;
  StandIns stand_ins;
  TempDir tmp;
  const fs::path bin = tmp / "bin";
  fs::create_directories(bin);
  write_file(bin / "nuvek-finder", "old build");
  const std::string finder = elf_body("arm64 nuvek-finder"), planner = elf_body("arm64 trip-planner");
  server.set_route("/Nuvek/nuvek-finder-latest.firmware", Route{.body = finder});
  server.set_route("/Nuvek/trip-planner-latest.firmware", Route{.body = planner});
  EnvEdits env = stand_ins.env();
  env["DRAVIX_BIN_DIR"] = bin.string();
  // The JSON-lines switch is cleared, so progress comes out as text lines, and the ends_with check
  // on the summary line relies on that.
  env["NUVEK_EDGE_UPDATER_PROGRESS_JSONL"] = std::nullopt;

  // The names are given as trip-planner before nuvek-finder. Only nuvek-finder has a unit, so
  // trip-planner is written as a new file without any systemctl call.
  const RunResult run = run_program(command({"--binary", "trip-planner,nuvek-finder", "--base-url", server.url("/Nuvek/")}), env);

  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.out.ends_with("All 2 targets finished successfully\n")) << run.out;
  EXPECT_EQ(list_dir(bin), (std::vector<std::string>{"nuvek-finder", "trip-planner"}));
  EXPECT_EQ(read_file(bin / "nuvek-finder"), finder);
  EXPECT_EQ(read_file(bin / "trip-planner"), planner);
  EXPECT_EQ(file_mode(bin / "nuvek-finder"), 0755u);
  EXPECT_EQ(file_mode(bin / "trip-planner"), 0755u);
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                   "sudo -n systemctl stop nuvek-finder.service",
                                   "systemctl stop nuvek-finder.service",
                                   "sudo -n systemctl start nuvek-finder.service",
                                   "systemctl start nuvek-finder.service",
                               }));
}

// The server takes its listening address from NUVEK_EDGE_UPDATER_GRPC_ADDR. A free loopback port
// is chosen for each run, and the expected banner confirms the server is listening before the
// health call is made.
TEST_F(Arm64Emulated, ServerAnswersAHealthCall) {
  const std::string address = "127.0.0.1:" + std::to_string(free_loopback_port());
  const ServerProcess server({{"NUVEK_EDGE_UPDATER_GRPC_ADDR", address}}, std::chrono::seconds(60), command());
  ASSERT_EQ(server.banner(), "nuvek-edge-updater gRPC listening on http://" + address) << server.stderr_text();
  nuvek_edge_updater::GetHealthResponse health;
  const CallStatus status = UpdaterClient(address).get_health(health, std::chrono::seconds(30));
  EXPECT_EQ(status.code, grpc::StatusCode::OK) << status.message;
  EXPECT_TRUE(health.ok());
  EXPECT_EQ(health.service(), "nuvek-edge-updater gRPC");
}

}  // namespace
}  // namespace nuvek::testing
