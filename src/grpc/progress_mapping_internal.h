// The update stream's mapping applied to an event's JSON record
// (`serialize_event`), for tests that hold the record to what the stream
// sends: the same fields, read by key, with the fallbacks a record written by
// hand needs.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "grpc/progress_mapping.h"

namespace nuvek {

// Nothing when "ty" is missing or not a string. "step"/"steps" count only as
// non-negative JSON integers (low 32 bits); "phase" and "message" default to
// the type; log_line is "[<type>] <message>".
std::optional<nuvek_edge_updater::RunUpdateProgress> map_json_to_progress(const nlohmann::json& event);

}  // namespace nuvek
