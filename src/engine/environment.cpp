/*
 * Copies a variable's value, one reader rejecting invalid UTF-8, the other keeping raw bytes.
 */
#include "engine/environment.h"

#include <cstdlib>

#include "engine/text.h"

namespace nuvek {

std::optional<std::string> read_env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> read_env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace nuvek
