// Updating one binary: download, verify, stage, stop, replace, start.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/progress.h"

namespace nuvek {

// Replaces `binary` in the install directory with the latest build from the
// firmware server and restarts its unit, reporting each phase to `sink`.
// Two runs never touch the same install directory at once: the second waits.
Result<void> run_update(std::string_view binary, const std::optional<std::string>& base_url, ProgressSink& sink);

}  // namespace nuvek
