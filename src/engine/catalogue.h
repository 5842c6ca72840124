// The six deployable binaries, their systemd units, and the two front doors
// that turn a caller's request into an ordered, validated target list.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.h"

namespace nuvek {

// Canonical order: used for --all, the gRPC word `all` and the "Allowed:" list.
inline constexpr std::array<std::string_view, 6> ALLOWED_BINARIES = {
    "task-engine", "nuvek-finder", "nuvek-navi-daemon", "map-daemon", "map-prefill", "trip-planner",
};

// Exact, case-sensitive membership; nothing is trimmed.
bool is_allowed_binary(std::string_view name);

// "Unsupported binary '{name}'. Allowed: task-engine, nuvek-finder, ..."
std::string unsupported_binary_message(std::string_view name);

// The unit that runs `binary`, or nothing for binaries deployed as a file only
// and for names outside the catalogue.
std::optional<std::string_view> systemd_unit_for(std::string_view binary);

// Command-line front door: `all` wins outright; otherwise every value is split
// at commas, trimmed, validated and de-duplicated, and task-engine goes last.
Result<std::vector<std::string>> ordered_target_binaries(bool all, std::span<const std::string> binaries);

// gRPC front door: one name, comma-separated names, or the word `all` in any case.
Result<std::vector<std::string>> ordered_targets_from_binary_field(std::string_view field);

}  // namespace nuvek
