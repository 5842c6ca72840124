// The command line of the one-shot mode as an operator or a script meets it:
// help, parse errors and rejected target lists, none of which may touch the device.
#include <gtest/gtest.h>

#include "support/process.h"

namespace nuvek::testing {
namespace {

// The list exactly as the error message prints it, order included. It has six names, matching the
// "Planned 6" that --all produces.
const std::string kAllowed = "task-engine, nuvek-finder, nuvek-navi-daemon, map-daemon, map-prefill, trip-planner";

TEST(OneShotCommandLine, HelpGoesToStandardOutput) {
  // Both spellings print the same help to stdout with status 0 and nothing on stderr.
  for (const char* flag : {"--help", "-h"}) {
    const RunResult run = run_updater({flag});
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(run.out.starts_with(
        "Pi edge firmware deploy engine (gRPC for HMI; optional one-shot for automation).\n"));
    for (const char* option : {"Usage: nuvek-edge-updater [OPTIONS]", "-h,--help", "--all", "--binary BINARY",
                               "--base-url BASE_URL"}) {
      EXPECT_NE(run.out.find(option), std::string::npos) << option;
    }
    // Help never mentions "version", which fits --version and -V being parse errors below.
    EXPECT_EQ(run.out.find("version"), std::string::npos);
  }
}

TEST(OneShotCommandLine, ParseErrorsExitWithStatusTwoAndTouchNothing) {
  TempDir tmp;
  // Cases cover repeated options, a value given to --all, unknown or positional arguments, missing
  // values, a byte that is invalid in UTF-8, and empty joined values.
  const std::vector<std::vector<std::string>> cases = {
      {"--all", "--all"},
      {"--base-url", "https://a/", "--base-url", "https://b/"},
      {"--all=true"},
      {"--version"},
      {"-V"},
      {"map-daemon"},
      {"--binary", "map-daemon", "trip-planner"},
      {"--binary"},
      {"--base-url"},
      {"--nope"},
      {"--binary", "map-\xFF"},
      // The joined form with nothing after '=' is an empty value, never a
      // reason to take the next argument as the value.
      {"--binary=", "map-daemon"},
      {"--base-url=", "map-daemon"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The install directory is under a fresh temporary dir and is never created beforehand, so its
    // existence afterwards would show the run touched the disk.
    const RunResult run = run_updater(args, {{"DRAVIX_BIN_DIR", (tmp / "bin").string()}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("Usage: nuvek-edge-updater [OPTIONS]"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("--help"), std::string::npos) << run.err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "bin"));
  }
}

TEST(OneShotCommandLine, RejectedTargetsPrintOneLineAndTouchNothing) {
  TempDir tmp;
  // Lists split on commas and names are case-sensitive. The first unsupported name is reported, so
  // 'bar' after 'Map-Daemon' never is. Blank entries are dropped, so " , ," leaves nothing, and
  // repeated --binary values are combined.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--binary", "foo"}, "Unsupported binary 'foo'. Allowed: " + kAllowed},
      {{"--binary", "map-daemon,Map-Daemon,bar"}, "Unsupported binary 'Map-Daemon'. Allowed: " + kAllowed},
      {{"--binary", "all"}, "Unsupported binary 'all'. Allowed: " + kAllowed},
      {{"--binary", ""}, "No binaries to update: use --all or --binary <name>"},
      {{"--binary="}, "No binaries to update: use --all or --binary <name>"},
      {{"--base-url=", "--binary", "x"}, "Unsupported binary 'x'. Allowed: " + kAllowed},
      {{"--binary", " , ,"}, "No binaries to update: use --all or --binary <name>"},
      {{"--binary", "map-daemon", "--binary", "x"}, "Unsupported binary 'x'. Allowed: " + kAllowed},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // With JSON-lines progress on, rejections still print plain one-line text to stderr.
    const RunResult run = run_updater(args, {{"DRAVIX_BIN_DIR", (tmp / "bin").string()},
                                             {"NUVEK_EDGE_UPDATER_PROGRESS_JSONL", "1"}});
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, message + "\n");
    EXPECT_FALSE(std::filesystem::exists(tmp / "bin"));
  }
}

TEST(OneShotCommandLine, AllWinsOverBinaryValuesWithoutCheckingThem) {
  TempDir tmp;
  // --all skips checking the --binary values. The http base URL is refused only when the first
  // target starts, so the exit status is 1, not 2, and port 9 is never contacted.
  const RunResult run = run_updater({"--binary", "no-such", "--all", "--base-url", "http://127.0.0.1:9/"},
                                    {{"DRAVIX_BIN_DIR", (tmp / "bin").string()}});
  EXPECT_EQ(run.exit_status, 1);
  // Under --all, nuvek-finder is step 1, which is not the order of kAllowed.
  EXPECT_EQ(run.out,
            "Planned 6 binary update(s)\n"
            "nuvek-edge-updater: [1/6] updating 'nuvek-finder' \u2026\n");
  EXPECT_EQ(run.err, "base_url must use https://\n");
  EXPECT_FALSE(std::filesystem::exists(tmp / "bin"));
}

}  // namespace
}  // namespace nuvek::testing
