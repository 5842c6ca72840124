// Service internals that tests check directly.
#pragma once

#include <string>

namespace nuvek {

// The health answer as it goes on the wire (34 bytes).
std::string health_response_bytes();

}  // namespace nuvek
