// What the update stream says: the started message, one message per progress
// event, and the finished message with the outcome and the (cut) run log.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/progress.h"
#include "proto/nuvek_edge_updater.pb.h"

namespace nuvek {

// Values of RunUpdateProgress.kind.
inline constexpr int32_t KIND_STARTED = 1;
inline constexpr int32_t KIND_PROGRESS = 2;
inline constexpr int32_t KIND_FINISHED = 3;

// The most bytes of the run log that the finished message carries before the
// cut marker "\n… (truncated)\n" (17 bytes), a fixed text the HMI shows at the end of the log.
// It holds the text log of a six-binary run many times over, yet keeps the
// last message far inside a client's default 4 MiB receive limit.
inline constexpr size_t LOG_LIMIT_BYTES = 120'000;
inline constexpr std::string_view LOG_CUT_MARKER = "\n\u2026 (truncated)\n";

// Kind 1, message "Starting edge update…", nothing else.
nuvek_edge_updater::RunUpdateProgress started_message();

// One event as a kind 2 message: its type, step, steps, binary, phase (the
// type for a plan event) and message; counts keep their low 32 bits, read as
// int32; log_line is "[<type>] <message>".
nuvek_edge_updater::RunUpdateProgress progress_message(const ProgressEvent& event);

// Kind 3 after the plan returned: success with exit code 0, or the error's
// chain ("outer: inner") with exit code 1; the run log cut by `cut_run_log`.
nuvek_edge_updater::RunUpdateProgress finished_message(const Result<void>& outcome, std::string_view run_log);

// Kind 3 when the worker itself failed: exit code -1, "blocking task join: "
// followed by `description`, no log.
nuvek_edge_updater::RunUpdateProgress worker_failed_message(std::string_view description);

// The log unchanged when it has at most LOG_LIMIT_BYTES bytes; otherwise its
// longest prefix of at most LOG_LIMIT_BYTES bytes that ends on a character
// boundary, followed by the cut marker. Invalid UTF-8 is replaced first.
std::string cut_run_log(std::string_view log);

}  // namespace nuvek
