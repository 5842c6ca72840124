// The deploy files that an operator installs on the device.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "support/process.h"

namespace nuvek::testing {
namespace {

// The path goes two levels up from the test support directory to the deploy folder of the source
// tree.
const std::filesystem::path kDeploy = std::filesystem::path(NUVEK_TEST_SUPPORT_DIR) / "../../deploy";
const std::filesystem::path kSudoers = kDeploy / "systemd/nuvek-edge-updater.sudoers";
const std::filesystem::path kUnit = kDeploy / "systemd/nuvek-edge-updater.service";
const std::filesystem::path kSettings = kDeploy / "default/nuvek-edge-updater";
const char* const kSystemdAnalyze = "/usr/bin/systemd-analyze";

// `visudo -cf` only checks the syntax of the given file; it installs nothing. Any nonzero status
// fails the test.
TEST(Sudoers, PassesVisudo) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "visudo (package sudo) is not installed";
  const RunResult checked = run_program({"/usr/sbin/visudo", "-cf", kSudoers.string()});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

TEST(Sudoers, AllowsExactlyStopAndStartOfTheFourUnitsForPi) {
  // Backslash-newline continuations are first joined with spaces, so the alias becomes one line.
  // Comment lines are skipped further down.
  std::string text = read_file(kSudoers);
  // Join continuation lines, drop comments.
  text = std::regex_replace(text, std::regex("\\\\\n"), " ");
  std::set<std::string> commands;
  std::vector<std::string> rules;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::smatch alias;
    if (std::regex_match(line, alias, std::regex("Cmnd_Alias NUVEK_EDGE_UNITS = (.*)"))) {
      std::istringstream list(alias[1].str());
      for (std::string command; std::getline(list, command, ',');) {
        // Each command in the alias is trimmed and inner runs of spaces are squeezed to one, so
        // the alignment used in the file does not affect the comparison.
        command = std::regex_replace(command, std::regex("^ +| +$"), "");
        commands.insert(std::regex_replace(command, std::regex(" +"), " "));
      }
    } else {
      // Every other non-comment line counts as a rule, so an extra grant or Defaults line shows up
      // as a mismatch below.
      rules.push_back(line);
    }
  }
  // The expected set has 2 paths × 2 verbs × 4 units = 16 commands. Both systemctl locations are
  // covered.
  std::set<std::string> expected;
  for (const char* prefix : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    for (const char* verb : {"stop", "start"}) {
      for (const char* unit : {"task-engine.service", "nuvek-finder.service", "nuvek-navi.service", "map-daemon.service"}) {
        expected.insert(std::string(prefix) + " " + verb + " " + unit);
      }
    }
  }
  EXPECT_EQ(commands, expected);
  // Exactly one rule: user pi may run the alias as root without a password.
  EXPECT_EQ(rules, std::vector<std::string>{"pi ALL=(root) NOPASSWD: NUVEK_EDGE_UNITS"});
}

// The unit's assignments, each key with its values in file order.
std::map<std::string, std::vector<std::string>> unit_settings() {
  // A key can appear several times, such as Environment, so values are kept in file order. Section
  // headers, comments and lines without '=' are skipped. Only the first '=' splits the line, so
  // Environment=A=B gives key Environment and value A=B.
  std::map<std::string, std::vector<std::string>> settings;
  std::istringstream lines(read_file(kUnit));
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (line.empty() || line[0] == '#' || line[0] == '[' || eq == std::string::npos) continue;
    settings[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  return settings;
}

// The updater stops and starts units through sudo: anything that sets
// no_new_privs (for a service with User=) would make every update fail.
TEST(ServiceUnit, LeavesOffEverythingThatStopsSudo) {
  const auto settings = unit_settings();
  // Each of these keys must be absent altogether. Even a line that sets one to a harmless value
  // would fail the test.
  for (const char* key : {"NoNewPrivileges", "SystemCallFilter", "SystemCallArchitectures", "SystemCallLog",
                          "RestrictAddressFamilies", "RestrictNamespaces", "RestrictRealtime", "RestrictSUIDSGID",
                          "LockPersonality", "MemoryDenyWriteExecute", "PrivateDevices", "ProtectClock",
                          "ProtectHostname", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                          "DynamicUser", "PrivateUsers"}) {
    EXPECT_EQ(settings.count(key), 0u) << key;
  }
  // CapabilityBoundingSet must appear once, and its first value must still contain CAP_SETUID and
  // CAP_SETGID, which sudo needs to switch user.
  ASSERT_EQ(settings.count("CapabilityBoundingSet"), 1u);
  for (const char* capability : {"CAP_SETUID", "CAP_SETGID"}) {
    EXPECT_NE(settings.at("CapabilityBoundingSet").at(0).find(capability), std::string::npos) << capability;
  }
}

TEST(ServiceUnit, WritesOnlyWhereItInstallsAndOutwaitsOneStopAndStart) {
  const auto settings = unit_settings();
  using Values = std::vector<std::string>;
  EXPECT_EQ(settings.at("ExecStart"), Values{"/usr/bin/nuvek-edge-updater"});
  EXPECT_EQ(settings.at("User"), Values{"pi"});
  // The leading '-' lets the unit start even when the settings file does not exist.
  EXPECT_EQ(settings.at("EnvironmentFile"), Values{"-/etc/default/nuvek-edge-updater"});
  // ProtectSystem=strict makes the file system read-only for the service, except for the
  // ReadWritePaths, which is the install directory alone.
  EXPECT_EQ(settings.at("ProtectSystem"), Values{"strict"});
  EXPECT_EQ(settings.at("ReadWritePaths"), Values{"/data/dravix/bin"});
  const Values& environment = settings.at("Environment");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "DRAVIX_BIN_DIR=/data/dravix/bin"), environment.end());
  // A stop between a unit's stop and its start waits for both (timeout 180 each).
  EXPECT_GE(std::stoi(settings.at("TimeoutStopSec").at(0)), 2 * 180);
  // With KillMode=mixed, SIGTERM goes only to the main process, and any remaining processes of the
  // unit are killed once the stop times out.
  EXPECT_EQ(settings.at("KillMode"), Values{"mixed"});
}

TEST(ServiceUnit, PassesSystemdAnalyzeVerify) {
  if (!std::filesystem::exists(kSystemdAnalyze)) GTEST_SKIP() << "systemd-analyze (package systemd) is not installed";
  // verify also checks that ExecStart exists: point it at the built program.
  TempDir tmp;
  // Every ExecStart line that follows a newline is pointed at the built program. The edited copy
  // goes into a temporary folder, so the deploy file itself is never changed.
  const std::string unit = std::regex_replace(read_file(kUnit), std::regex("\nExecStart=[^\n]*"),
                                              "\nExecStart=" + updater_path().string());
  write_file(tmp / "nuvek-edge-updater.service", unit);
  const RunResult verified = run_program({kSystemdAnalyze, "verify", "--man=no", (tmp / "nuvek-edge-updater.service").string()});
  EXPECT_EQ(verified.exit_status, 0) << verified.out << verified.err;
  // The output must also be empty, so that a warning printed alongside a zero exit status still
  // fails the test.
  EXPECT_EQ(verified.out + verified.err, "");
}

TEST(ServiceUnit, ExposureStaysAtItsConfinedFigure) {
  if (!std::filesystem::exists(kSystemdAnalyze)) GTEST_SKIP() << "systemd-analyze (package systemd) is not installed";
  // `--offline=true` scores the unit file as written, without asking the running system manager.
  const RunResult analysed = run_program({kSystemdAnalyze, "security", "--offline=true", "--no-pager", kUnit.string()});
  std::smatch level;
  ASSERT_TRUE(std::regex_search(analysed.out, level, std::regex("Overall exposure level for nuvek-edge-updater.service: ([0-9.]+)")))
      << analysed.out << analysed.err;
  // 9.2 without confinement; sudo keeps it from going much lower.
  EXPECT_LE(std::stod(level[1]), 5.9) << analysed.out;
}

TEST(SettingsFile, OnlyDocumentsTheSettingsItLeavesCommentedOut) {
  std::istringstream lines(read_file(kSettings));
  std::set<std::string> documented;
  for (std::string line; std::getline(lines, line);) {
    // Every line must be blank or a comment. Only commented lines of the form #NAME=value with a
    // non-empty value count as documenting NAME; prose comments do not match the pattern.
    ASSERT_TRUE(line.empty() || line[0] == '#') << "an active setting: " << line;
    std::smatch name;
    if (std::regex_match(line, name, std::regex("#([A-Z_]+)=.+"))) documented.insert(name[1]);
  }
  EXPECT_EQ(documented, (std::set<std::string>{"NUVEK_EDGE_UPDATER_GRPC_ADDR", "NUVEK_FIRMWARE_BASE_URL",
                                               "NUVEK_FIRMWARE_PUBKEY"}));
}

}  // namespace
}  // namespace nuvek::testing
