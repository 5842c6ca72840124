// Running an update plan: every target in order, stopping at the first failure.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "engine/error.h"
#include "engine/progress.h"
#include "engine/signature.h"

namespace nuvek {

// Emits the plan event, then for each target its step event and one
// `run_update`, then "all_done" when there were two or more targets. Returns
// the first failing target's error unchanged. `base_url` is the caller's
// override (absent or blank: environment, then the built-in default);
// `keys` are those every object must be signed with (none: not checked).
// After a stop signal was deferred (see interruption.h) it takes no further
// target and fails with "interrupted by ... after updating '{binary}'; ...".
Result<void> run_plan(std::span<const std::string> targets, const std::optional<std::string>& base_url,
                      const SigningKeys& keys, ProgressSink& sink);

}  // namespace nuvek
