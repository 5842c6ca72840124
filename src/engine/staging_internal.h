// Staging internals that tests check directly.
#pragma once

#include <cstdint>

namespace nuvek {

// Whole milliseconds since the UNIX epoch by the system clock; 0 before it.
uint64_t staging_suffix();

}  // namespace nuvek
