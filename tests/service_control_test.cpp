#include "engine/service_control.h"

#include <csignal>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/child_process.h"
#include "support/stand_ins.h"

namespace nuvek {
namespace {

using testing::EnvEdits;
using testing::ScopedEnv;
using testing::StandIns;
using testing::SystemctlAnswer;
using testing::TempDir;

CommandOutput exited(int code, std::string out, std::string err) {
  CommandOutput output;
  output.exit_code = code;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

// Sets only the signal, leaving exit_code at its default, which the explanation renders as None.
CommandOutput killed(int signal, std::string out, std::string err) {
  CommandOutput output;
  output.signal = signal;
  output.stdout_bytes = std::move(out);
  output.stderr_bytes = std::move(err);
  return output;
}

SystemctlAnswer answering(int code, std::string out, std::string err, double sleep_seconds = 0) {
  SystemctlAnswer answer;
  answer.exit_code = code;
  answer.stdout_text = std::move(out);
  answer.stderr_text = std::move(err);
  answer.sleep_seconds = sleep_seconds;
  return answer;
}

// The fixed middle of the sudo advice; the trimmed stderr follows it.
const std::string kSudoAdvice =
    " needs non-interactive sudo for user `pi`. Install deploy/systemd/nuvek-edge-updater.sudoers as "
    "/etc/sudoers.d/nuvek-edge-updater (see deploy-to-pi.ps1). stderr: ";

TEST(ExplainSystemctlFailure, GivesOneLineOfAdvice) {
  struct Case {
    std::string verb;
    std::string unit;
    CommandOutput output;
    std::string want;
  };
  // Exit 124 means the timeout fired and wins over any stderr. Exit 1 gets the sudo advice only
  // for the two shown stderr texts, matched with case after trimming spaces, including the
  // no-break and ideographic ones, so the capitalised Interactive row and the Password row fall
  // through to the generic form. That form shows the exit code as Some(n) or None, trims both
  // streams and replaces malformed UTF-8 with U+FFFD; even exit 0 is formatted as a failure.
  const Case cases[] = {
      {"stop", "map-daemon.service", exited(124, "", "sudo: a password is required\n"),
       "systemctl stop map-daemon.service timed out after bounded wait (exit 124). "
       "Check: systemctl status map-daemon.service; journalctl -u map-daemon.service -b -n 80"},
      {"start", "nuvek-navi.service", exited(124, "", ""),
       "systemctl start nuvek-navi.service timed out after bounded wait (exit 124). "
       "Check: systemctl status nuvek-navi.service; journalctl -u nuvek-navi.service -b -n 80"},
      {"stop", "map-daemon.service", exited(1, "", "sudo: a password is required\n"),
       "systemctl stop map-daemon.service" + kSudoAdvice + "sudo: a password is required"},
      {"start", "task-engine.service", exited(1, "", "\u00a0 Failed: interactive authentication required.\n\u3000"),
       "systemctl start task-engine.service" + kSudoAdvice + "Failed: interactive authentication required."},
      {"stop", "map-daemon.service", exited(1, "", "Interactive authentication required.\n"),
       "systemctl stop map-daemon.service failed: Some(1) stdout= stderr=Interactive authentication required."},
      {"stop", "map-daemon.service", exited(1, "", "Password is required\n"),
       "systemctl stop map-daemon.service failed: Some(1) stdout= stderr=Password is required"},
      {"stop", "map-daemon.service", exited(5, "", "Failed to stop map-daemon.service: Unit map-daemon.service not loaded.\n"),
       "systemctl stop map-daemon.service failed: Some(5) stdout= "
       "stderr=Failed to stop map-daemon.service: Unit map-daemon.service not loaded."},
      {"start", "map-daemon.service", exited(0, " \tok\r\n", ""),
       "systemctl start map-daemon.service failed: Some(0) stdout=ok stderr="},
      {"stop", "map-daemon.service", killed(SIGKILL, "", ""),
       "systemctl stop map-daemon.service failed: None stdout= stderr="},
      {"stop", "map-daemon.service", exited(3, "a\xff" "b\n", "\xc3(\xe2\x82"),
       "systemctl stop map-daemon.service failed: Some(3) stdout=a\ufffdb stderr=\ufffd(\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explain_systemctl_failure(c.verb, c.unit, c.output), c.want) << c.want;
  }
}

// End to end through the real `timeout` and the sudo/systemctl stand-ins.
TEST(SystemctlWithTimeout, RunsTheBoundedCommandAndCarriesItsOutput) {
  struct Case {
    std::string verb;
    std::string unit;
    SystemctlAnswer answer;
  };
  // One mebibyte per stream, well beyond a pipe's usual buffer, so both pipes must be drained
  // while the child is still writing for the run to finish.
  const std::string mebibyte(1 << 20, 'x');
  const Case cases[] = {
      {"stop", "nuvek-navi.service", {}},
      {"start", "map-daemon.service", answering(5, "out\nno newline", "err\n")},
      {"stop", "map-daemon.service", answering(3, std::string("a\0\xff\n", 4), "\xc3(")},
      {"stop", "task-engine.service", answering(0, mebibyte + "o", mebibyte + "e")},
      {"start", "nuvek-finder.service", answering(0, "", "slow", 0.2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb + " " + c.unit);
    StandIns stand_ins;
    // A fresh StandIns and ScopedEnv per row keeps one row's logged calls and answers out of the
    // next.
    const ScopedEnv env(stand_ins.env());
    stand_ins.answer(c.verb, c.answer);

    const auto output = systemctl_with_timeout(c.verb, c.unit);
    ASSERT_TRUE(output.has_value()) << output.error().one_line();
    EXPECT_EQ(output->exit_code, c.answer.exit_code);
    EXPECT_EQ(output->signal, 0);
    EXPECT_EQ(output->stdout_bytes.size(), c.answer.stdout_text.size());
    // Comparing with EXPECT_TRUE after the size checks keeps a mismatch from printing the mebibyte
    // strings.
    EXPECT_TRUE(output->stdout_bytes == c.answer.stdout_text);
    EXPECT_EQ(output->stderr_bytes.size(), c.answer.stderr_text.size());
    EXPECT_TRUE(output->stderr_bytes == c.answer.stderr_text);
    const std::vector<std::string> want_calls = {"sudo -n systemctl " + c.verb + " " + c.unit,
                                                 "systemctl " + c.verb + " " + c.unit};
    EXPECT_EQ(stand_ins.calls(), want_calls);
  }
}

// Members initialise in declaration order, so stand_ins exists before env is built from
// stand_ins.env().
class SystemctlWithTimeoutTest : public ::testing::Test {
 protected:
  StandIns stand_ins;
  ScopedEnv env{stand_ins.env()};
};

TEST_F(SystemctlWithTimeoutTest, SudoRefusalIsAnOrdinaryFailedRun) {
  // With sudo refusing, the run is still a value, not an error: only the sudo call is logged,
  // since systemctl is never reached, and the explanation gives the sudo advice.
  stand_ins.refuse_sudo();
  const auto output = systemctl_with_timeout("stop", "map-daemon.service");
  ASSERT_TRUE(output.has_value()) << output.error().one_line();
  EXPECT_EQ(output->exit_code, 1);
  EXPECT_EQ(output->stderr_bytes, "sudo: a password is required\n");
  EXPECT_EQ(stand_ins.calls(), std::vector<std::string>{"sudo -n systemctl stop map-daemon.service"});
  EXPECT_EQ(explain_systemctl_failure("stop", "map-daemon.service", *output),
            "systemctl stop map-daemon.service" + kSudoAdvice + "sudo: a password is required");
}

TEST_F(SystemctlWithTimeoutTest, TimeoutKilledBySignalHasNoExitCode) {
  for (const int signal : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(signal);
    SystemctlAnswer answer;
    // The answer has the bounded run end by this signal; either signal yields no exit code, the
    // signal recorded, and the None form of the explanation.
    answer.kill_timeout_with = signal;
    stand_ins.answer("stop", answer);
    const auto output = systemctl_with_timeout("stop", "map-daemon.service");
    ASSERT_TRUE(output.has_value()) << output.error().one_line();
    EXPECT_EQ(output->exit_code, std::nullopt);
    EXPECT_EQ(output->signal, signal);
    EXPECT_FALSE(output->succeeded());
    EXPECT_EQ(explain_systemctl_failure("stop", "map-daemon.service", *output),
              "systemctl stop map-daemon.service failed: None stdout= stderr=");
  }
}

TEST(SystemctlWithTimeout, MissingTimeoutIsAnError) {
  const TempDir empty;
  // PATH holds only an empty directory, so timeout cannot be found and the spawn fails; the error
  // names the full bounded command, showing the 180-second limit and the -n flag.
  const ScopedEnv env({{"PATH", empty.path().string()}});
  const auto output = systemctl_with_timeout("stop", "map-daemon.service");
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().one_line(),
            "timeout 180s sudo -n systemctl stop map-daemon.service: No such file or directory (os error 2)");
}

TEST(RunCaptured, ChildSeesOnlyNullStdinAndTheTwoPipes) {
  // Opened without O_CLOEXEC on purpose: it must not reach the child either.
  const int leaky = ::open("/dev/null", O_RDONLY);
  // The descriptor must sit above 0, 1 and 2 so the test checks leaking and not a standard stream.
  ASSERT_GE(leaky, 3);
  // Six threads spawn at once, so one spawn's pipe ends must not reach another's child either;
  // each slot is optional so a thread can fill its own.
  std::vector<std::optional<Result<CommandOutput>>> results(6);
  {
    std::vector<std::jthread> threads;
    for (auto& result : results) {
      threads.emplace_back([&result] {
        // $$ is the shell's own pid, so ls lists the shell's descriptors and readlink shows where
        // fd 0 points.
        result = run_captured({"sh", "-c", "ls /proc/$$/fd; readlink /proc/$$/fd/0; echo done >&2"});
      });
    }
  }
  ::close(leaky);
  for (const auto& result : results) {
    ASSERT_TRUE(result->has_value()) << (*result).error().one_line();
    const CommandOutput& output = **result;
    EXPECT_EQ(output.exit_code, 0);
    // Exactly 0, 1 and 2 are open in the child and stdin is /dev/null; the echo shows the stderr
    // pipe working.
    EXPECT_EQ(output.stdout_bytes, "0\n1\n2\n/dev/null\n");
    EXPECT_EQ(output.stderr_bytes, "done\n");
  }
}

}  // namespace
}  // namespace nuvek
