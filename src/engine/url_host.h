// Host parsing behind parse_url: domains (through IDNA), IPv4 and IPv6
// addresses, and the opaque hosts of non-special schemes.
#pragma once

#include <string>
#include <string_view>

#include "engine/error.h"

namespace nuvek {

// Parses the host text of a URL as written (still percent-encoded, brackets
// kept around an IPv6 address). `opaque` is true for non-special schemes.
// Returns the host in its serialised form: a lower-case ASCII domain, a dotted
// IPv4 address, "[v6]", or the percent-encoded opaque host ("" for an empty
// opaque host).
Result<std::string> parse_url_host(std::string_view input, bool opaque);

}  // namespace nuvek
