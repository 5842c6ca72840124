// The free space a download leaves on the install file system, so that a
// huge or endless body fails our update instead of every service that
// writes there.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/error.h"

namespace nuvek {

inline constexpr const char* DISK_RESERVE_VARIABLE = "NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES";

// The default reserve is the larger of these: 64 MiB keep a small data
// partition usable (logs, databases) and 5 % scale it for large ones.
inline constexpr uint64_t MIN_DISK_RESERVE_BYTES = 64ull << 20;
inline constexpr uint64_t DISK_RESERVE_PERCENT = 5;

// NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES: a whole number of bytes (0 turns the
// reserve off), or nothing when unset. Any other value fails with
// "NUVEK_EDGE_UPDATER_DISK_RESERVE_BYTES must be a whole number of bytes (got '{value}')".
Result<std::optional<uint64_t>> disk_reserve_setting();

// The bytes that must stay free on a file system of `file_system_bytes`:
// the setting when there is one, else the default.
uint64_t disk_reserve_bytes(std::optional<uint64_t> setting, uint64_t file_system_bytes);

}  // namespace nuvek
