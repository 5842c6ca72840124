/*
 * Reads the disk-reserve override from the environment and otherwise derives the reserve from the
 * file system's size.
 */
#include "engine/disk_reserve.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string>

#include "engine/text.h"

namespace nuvek {

Result<std::optional<uint64_t>> disk_reserve_setting() {
  const char* value = std::getenv(DISK_RESERVE_VARIABLE);
  if (value == nullptr) return std::nullopt;
  const std::string_view text = value;
  uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
  // from_chars rejects signs, blanks and overflow; the end check rejects trailing text such as
  // "10MB".
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    return fail(std::string(DISK_RESERVE_VARIABLE) + " must be a whole number of bytes (got '" + utf8_lossy(text) + "')");
  }
  return bytes;
}

uint64_t disk_reserve_bytes(std::optional<uint64_t> setting, uint64_t file_system_bytes) {
  if (setting) return *setting;
  // 1 GB gives 50,000,000 bytes, raised to the 64 MiB minimum.
  return std::max(MIN_DISK_RESERVE_BYTES, file_system_bytes / 100 * DISK_RESERVE_PERCENT);
}

}  // namespace nuvek
