#include "engine/service_control.h"

#include <string>
#include <vector>

#include "engine/text.h"

namespace nuvek {

Result<CommandOutput> systemctl_with_timeout(std::string_view verb, std::string_view unit) {
  const std::string seconds = std::to_string(SYSTEMCTL_TIMEOUT_SECONDS);
  const std::vector<std::string> argv = {
      "timeout", seconds, "sudo", "-n", "systemctl", std::string(verb), std::string(unit),
  };
  auto output = run_captured(argv);
  if (!output) {
    std::string what = "timeout " + seconds + "s sudo -n systemctl ";
    what += verb;
    what += ' ';
    what += unit;
    return std::unexpected(std::move(output.error()).context(std::move(what)));
  }
  return output;
}

std::string explain_systemctl_failure(std::string_view verb, std::string_view unit, const CommandOutput& output) {
  const std::string out = utf8_lossy(output.stdout_bytes);
  const std::string err = utf8_lossy(output.stderr_bytes);
  std::string command = "systemctl ";
  command += verb;
  command += ' ';
  command += unit;

  if (output.exit_code == 124) {
    // Fixed text: operators follow this advice; the HMI shows it in the finished message.
    std::string text = command + " timed out after bounded wait (exit 124). Check: systemctl status ";
    text += unit;
    text += "; journalctl -u ";
    text += unit;
    text += " -b -n 80";
    return text;
  }
  if (err.find("password is required") != std::string::npos ||
      err.find("interactive authentication") != std::string::npos) {
    // Fixed text: operators follow it to install the rule file it names (deploy/systemd); the HMI
    // shows it in the finished message.
    std::string text = command +
                       " needs non-interactive sudo for user `pi`. Install deploy/systemd/nuvek-edge-updater.sudoers"
                       " as /etc/sudoers.d/nuvek-edge-updater (see deploy-to-pi.ps1). stderr: ";
    text += trim_white_space(err);
    return text;
  }
  // Fixed text: "Some(n)" after an exit with code n, "None" after a signal; the HMI and the
  // scripts around one-shot runs read the exit code from this form.
  std::string text = command + " failed: ";
  text += output.exit_code ? "Some(" + std::to_string(*output.exit_code) + ")" : std::string("None");
  text += " stdout=";
  text += trim_white_space(out);
  text += " stderr=";
  text += trim_white_space(err);
  return text;
}

std::string service_logs_hint(std::string_view unit) {
  // Fixed text: operators run the command it names; the HMI shows it after the start advice.
  return ". Service logs: journalctl -u " + std::string(unit) + " -b --no-pager -n 80";
}

}  // namespace nuvek
