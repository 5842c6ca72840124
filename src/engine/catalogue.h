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

// One deployable binary: its name, the systemd unit that runs it (empty for a
// binary deployed as a file only), and whether a plan updates it after all
// the others.
struct CatalogueEntry {
  std::string_view name;
  std::string_view unit;
  bool last;
};

// The catalogue in canonical order: used for --all, the gRPC word `all` and
// the "Allowed:" list. Everything below derives from this table.
inline constexpr std::array<CatalogueEntry, 6> CATALOGUE = {{
    {"task-engine", "task-engine.service", true},
    {"nuvek-finder", "nuvek-finder.service", false},
    {"nuvek-navi-daemon", "nuvek-navi.service", false},  // the unit is not named after the binary
    {"map-daemon", "map-daemon.service", false},
    {"map-prefill", "", false},
    {"trip-planner", "", false},
}};

// The catalogue's names, in canonical order.
inline constexpr std::array<std::string_view, CATALOGUE.size()> ALLOWED_BINARIES = [] {
  std::array<std::string_view, CATALOGUE.size()> names{};
  for (size_t i = 0; i < CATALOGUE.size(); ++i) names[i] = CATALOGUE[i].name;
  return names;
}();

// Exact, case-sensitive membership; nothing is trimmed.
bool is_allowed_binary(std::string_view name);

// "Unsupported binary '{name}'. Allowed: task-engine, nuvek-finder, ..."
std::string unsupported_binary_message(std::string_view name);

// The unit that runs `binary`, or nothing for binaries deployed as a file only
// and for names outside the catalogue.
std::optional<std::string_view> systemd_unit_for(std::string_view binary);

// Command-line front door: `all` wins outright; otherwise every value is split
// at commas, trimmed, validated and de-duplicated, and the binaries marked
// `last` in the catalogue (task-engine) go last.
Result<std::vector<std::string>> ordered_target_binaries(bool all, std::span<const std::string> binaries);

// gRPC front door: one name, comma-separated names, or the word `all` in any case.
Result<std::vector<std::string>> ordered_targets_from_binary_field(std::string_view field);

}  // namespace nuvek
