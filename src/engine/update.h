// Updating one binary: download, verify, stage, stop, replace, start.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.h"
#include "engine/progress.h"
#include "engine/signature.h"

namespace nuvek {

// How long one download may wait for the response and, again, for its body.
// Ten minutes carry the largest build over a slow mobile link, yet a stalled
// firmware server cannot hold the install-directory lock for ever. A test
// build may shorten it (-DNUVEK_DOWNLOAD_TIMEOUT_SECONDS, default 600).
inline constexpr std::chrono::seconds DOWNLOAD_TIME_LIMIT{NUVEK_DOWNLOAD_TIMEOUT_SECONDS};

// Replaces `binary` in the install directory with the latest build from the
// firmware server and restarts its unit, reporting each phase to `sink`.
// Two runs never touch the same install directory at once: the second waits.
//
// With `keys`, the object's signature ("{object URL}.sig") is fetched first
// and checked while the object streams into the staging file; a missing,
// oversized or wrong one fails with "signature check failed for {object
// URL}" before anything is stopped, and the staging file is removed.
// Without keys, no signature is asked for.
Result<void> run_update(std::string_view binary, const std::optional<std::string>& base_url, const SigningKeys& keys,
                        ProgressSink& sink);

}  // namespace nuvek
