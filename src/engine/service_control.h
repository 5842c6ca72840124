// Stopping and starting systemd units: always `timeout 180 sudo -n systemctl
// {verb} {unit}`, so neither a hanging unit nor a password prompt can block
// an update for ever, and one line of advice when it fails.
#pragma once

#include <string>
#include <string_view>

#include "engine/child_process.h"
#include "engine/error.h"

namespace nuvek {

// Three minutes cover a unit's own stop and start time-outs (systemd's default
// is 90 s each) with room to spare, yet a hung unit cannot stall an update.
inline constexpr int SYSTEMCTL_TIMEOUT_SECONDS = 180;

// Runs the command (programs found through PATH, stdin from /dev/null, both
// output streams captured). A non-zero status is not an error here; only a
// command that cannot be run is: "timeout 180s sudo -n systemctl {verb} {unit}".
Result<CommandOutput> systemctl_with_timeout(std::string_view verb, std::string_view unit);

// One line of advice for a failed run: the bounded wait ran out (exit 124),
// sudo wants a password, or the generic text with the code and both streams.
// The three texts are fixed (see beside each).
std::string explain_systemctl_failure(std::string_view verb, std::string_view unit, const CommandOutput& output);

// What follows the advice when a unit fails to start: ". Service logs: journalctl -u {unit} -b --no-pager -n 80".
std::string service_logs_hint(std::string_view unit);

}  // namespace nuvek
