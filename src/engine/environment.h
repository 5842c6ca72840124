// Reading the environment variables the engine and the server use.
#pragma once

#include <optional>
#include <string>

namespace nuvek {

// The variable's value as text; nothing when it is unset or not valid UTF-8.
std::optional<std::string> read_env_text(const char* name);

// The variable's bytes as they are (a file name need not be UTF-8); nothing
// when it is unset.
std::optional<std::string> read_env_bytes(const char* name);

}  // namespace nuvek
