// The PEM bundle of root certificates compiled into the program: the only
// trust anchors the HTTPS client uses.
#pragma once

#include <string_view>

namespace nuvek {

std::string_view trusted_roots_pem();

}  // namespace nuvek
