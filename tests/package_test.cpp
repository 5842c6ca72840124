// The Debian packages: lintian on the production packages of both
// architectures, and an install test. The install test packs this test build
// (its test CA lets it reach the HTTPS server on loopback) with
// scripts/package.sh, installs it with `dpkg --root` into an empty root,
// running the maintainer scripts as an image build does (chrootless, with
// DPKG_ROOT), runs the installed program, then removes and purges it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "support/https_server.h"
#include "support/process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(NUVEK_TEST_SUPPORT_DIR) / "../..";
const fs::path kPackages = kSource / "build-packages";  // made by scripts/package.sh
const std::string kMissingPiWarning = "nuvek-edge-updater: warning: the user 'pi' does not exist";

bool installed(const std::string& program) { return run_program({"sh", "-c", "command -v " + program}).exit_status == 0; }

class Lintian : public ::testing::TestWithParam<std::string> {};

TEST_P(Lintian, FindsNothingToReport) {
  if (!installed("lintian")) GTEST_SKIP() << "lintian is not installed";
  fs::path deb;
  if (fs::is_directory(kPackages)) {
    for (const auto& entry : fs::directory_iterator(kPackages)) {
      if (std::regex_match(entry.path().filename().string(), std::regex("nuvek-edge-updater_[^_]+_" + GetParam() + "\\.deb"))) {
        deb = entry.path();
      }
    }
  }
  if (deb.empty()) GTEST_SKIP() << "no " << GetParam() << " package in " << kPackages.lexically_normal() << " (scripts/package.sh makes it)";
  // Errors, warnings and informational notes; the package's overrides say why
  // the few that stand do.
  const RunResult run = run_program({"lintian", "--info", "--display-info", deb.string()});
  EXPECT_EQ(run.exit_status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
}

INSTANTIATE_TEST_SUITE_P(BothArchitectures, Lintian, ::testing::Values("amd64", "arm64"));

// Every path under `root` except dpkg's own database, with a type mark.
std::set<std::string> tree(const fs::path& root) {
  std::set<std::string> paths;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).string();
    if (relative == "var/lib/dpkg") {
      it.disable_recursion_pending();
      continue;
    }
    paths.insert(relative + (it->is_symlink() ? "@" : it->is_directory() ? "/" : ""));
  }
  return paths;
}

class Installation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    for (const char* tool : {"dpkg", "dpkg-deb", "dpkg-shlibdeps", "visudo", "strip"}) {
      if (!installed(tool)) return;
    }
    packed_ = std::make_unique<TempDir>();
    const RunResult arch = run_program({"dpkg", "--print-architecture"});
    const RunResult packed = run_program({(kSource / "scripts/package.sh").string(), "--program", updater_path().string(),
                                          "--arch", arch.out.substr(0, arch.out.find('\n')), "--out", packed_->path().string()});
    ASSERT_EQ(packed.exit_status, 0) << packed.out << packed.err;
    package_ = packed.out.substr(0, packed.out.find('\n'));
  }
  static void TearDownTestSuite() { packed_.reset(); }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "dpkg --root needs root to give the files their owners";
    if (package_.empty()) GTEST_SKIP() << "dpkg, dpkg-deb, dpkg-shlibdeps, visudo or strip is missing";
    for (const char* dir : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers", "etc/systemd/system/multi-user.target.wants"}) {
      fs::create_directories(root_ / dir);
    }
    write_file(root_ / "var/lib/dpkg/status", "");
    write_file(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  }

  // dpkg on the throw-away root. The root holds none of the dependencies, and
  // the maintainer scripts run here with DPKG_ROOT set, as in an image build.
  RunResult dpkg(const std::vector<std::string>& args, const EnvEdits& env = {}) const {
    std::vector<std::string> argv = {"dpkg", "--root=" + root_.path().string(), "--force-script-chrootless",
                                     "--force-depends", "--log=/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, env);
  }

  fs::path installed_path(const std::string& path) const { return root_.path() / path; }

  static inline std::unique_ptr<TempDir> packed_;
  static inline std::string package_;
  TempDir root_;
};

TEST_F(Installation, RefusesARuleThatTheDevicesVisudoRejects) {
  TempDir stand_in;
  write_file(stand_in / "visudo", "#!/bin/sh\necho \"$2: syntax error near line 9 <<<\" >&2\nexit 1\n");
  fs::permissions(stand_in / "visudo", fs::perms(0755));
  const RunResult run = dpkg({"--install", package_}, {{"PATH", stand_in.path().string() + ":" + std::getenv("PATH")}});
  EXPECT_NE(run.exit_status, 0);
  EXPECT_NE(run.err.find("this system's visudo rejects the package's sudoers rule; nothing was installed"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("syntax error near line 9"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(installed_path("etc/sudoers.d/nuvek-edge-updater")));
  EXPECT_FALSE(fs::exists(installed_path("usr/bin/nuvek-edge-updater")));
}

TEST_F(Installation, InstallsRunsAndLeavesNothingBehindWhenPurged) {
  if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
  const std::set<std::string> before = tree(root_.path());

  // Installed without the service user: a warning, not a failure.
  const RunResult install = dpkg({"--install", package_});
  ASSERT_EQ(install.exit_status, 0) << install.out << install.err;
  EXPECT_NE(install.err.find(kMissingPiWarning), std::string::npos) << install.err;

  struct Expected {
    std::string path;
    unsigned mode;
  };
  for (const Expected& file : {Expected{"usr/bin/nuvek-edge-updater", 0755}, Expected{"etc/sudoers.d/nuvek-edge-updater", 0440},
                               Expected{"lib/systemd/system/nuvek-edge-updater.service", 0644},
                               Expected{"etc/default/nuvek-edge-updater", 0644}}) {
    SCOPED_TRACE(file.path);
    struct stat st {};
    ASSERT_EQ(::stat(installed_path(file.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, file.mode);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
  }
  const RunResult checked = run_program({"visudo", "-cf", installed_path("etc/sudoers.d/nuvek-edge-updater").string()});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;

  // The installed program, run as it is.
  const fs::path program = installed_path("usr/bin/nuvek-edge-updater");
  const RunResult help = run_program({program.string(), "--help"});
  EXPECT_EQ(help.exit_status, 0) << help.err;
  EXPECT_TRUE(help.out.starts_with("Pi edge firmware deploy engine")) << help.out;

  HttpsServer server;
  StandIns stand_ins;
  TempDir bin;
  const std::string build = elf_body("packaged map-daemon");
  server.set_route("/Nuvek/map-daemon-latest.firmware", Route{.body = build});
  EnvEdits env = stand_ins.env();
  env["DRAVIX_BIN_DIR"] = bin.path().string();
  env["NUVEK_FIRMWARE_BASE_URL"] = server.url("/Nuvek/");
  const RunResult update = run_program({program.string(), "--binary", "map-daemon"}, env);
  EXPECT_EQ(update.exit_status, 0) << update.out << update.err;
  EXPECT_TRUE(update.out.ends_with("nuvek-edge-updater: 'map-daemon' updated successfully\n")) << update.out;
  EXPECT_EQ(read_file(bin / "map-daemon"), build);
  EXPECT_EQ(stand_ins.calls(), (std::vector<std::string>{
                                   "sudo -n systemctl stop map-daemon.service",
                                   "systemctl stop map-daemon.service",
                                   "sudo -n systemctl start map-daemon.service",
                                   "systemctl start map-daemon.service",
                               }));

  // Installed again (the upgrade path) once `pi` exists: no warning.
  write_file(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\npi:x:1000:1000::/home/pi:/bin/bash\n");
  const RunResult again = dpkg({"--install", package_});
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_EQ(again.err.find(kMissingPiWarning), std::string::npos) << again.err;

  // Removed: only the configuration stays. Purged: nothing of ours, not even
  // the link of an operator's `systemctl enable`.
  fs::create_symlink("/lib/systemd/system/nuvek-edge-updater.service",
                     root_ / "etc/systemd/system/multi-user.target.wants/nuvek-edge-updater.service");
  const RunResult removed = dpkg({"--remove", "nuvek-edge-updater"});
  ASSERT_EQ(removed.exit_status, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists(installed_path("usr/bin/nuvek-edge-updater")));
  EXPECT_TRUE(fs::exists(installed_path("etc/sudoers.d/nuvek-edge-updater")));
  EXPECT_TRUE(fs::exists(installed_path("etc/default/nuvek-edge-updater")));

  const RunResult purged = dpkg({"--purge", "nuvek-edge-updater"});
  ASSERT_EQ(purged.exit_status, 0) << purged.out << purged.err;
  write_file(root_ / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
  EXPECT_EQ(tree(root_.path()), before);
}

}  // namespace
}  // namespace nuvek::testing
