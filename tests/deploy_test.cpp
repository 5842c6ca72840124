// The deploy files that an operator installs on the device.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "support/process.h"

namespace nuvek::testing {
namespace {

const std::filesystem::path kSudoers = std::filesystem::path(NUVEK_TEST_SUPPORT_DIR) / "../../deploy/systemd/nuvek-edge-updater.sudoers";

TEST(Sudoers, PassesVisudo) {
  if (!std::filesystem::exists("/usr/sbin/visudo")) GTEST_SKIP() << "visudo (package sudo) is not installed";
  const RunResult checked = run_program({"/usr/sbin/visudo", "-cf", kSudoers.string()});
  EXPECT_EQ(checked.exit_status, 0) << checked.out << checked.err;
}

TEST(Sudoers, AllowsExactlyStopAndStartOfTheFourUnitsForPi) {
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
        command = std::regex_replace(command, std::regex("^ +| +$"), "");
        commands.insert(std::regex_replace(command, std::regex(" +"), " "));
      }
    } else {
      rules.push_back(line);
    }
  }
  std::set<std::string> expected;
  for (const char* prefix : {"/usr/bin/systemctl", "/bin/systemctl"}) {
    for (const char* verb : {"stop", "start"}) {
      for (const char* unit : {"task-engine.service", "nuvek-finder.service", "nuvek-navi.service", "map-daemon.service"}) {
        expected.insert(std::string(prefix) + " " + verb + " " + unit);
      }
    }
  }
  EXPECT_EQ(commands, expected);
  EXPECT_EQ(rules, std::vector<std::string>{"pi ALL=(root) NOPASSWD: NUVEK_EDGE_UNITS"});
}

}  // namespace
}  // namespace nuvek::testing
