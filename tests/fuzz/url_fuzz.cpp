// The URL layer: any input either fails to parse or parses to a URL whose
// serialisation is stable (parsing it again gives the same text).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "engine/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = nuvek::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = nuvek::parse_url(href);
  if (!again) {
    std::fprintf(stderr, "serialised URL does not parse: '%s': %s\n", href.c_str(), again.error().one_line().c_str());
    std::abort();
  }
  if (again->href() != href) {
    std::fprintf(stderr, "round trip not stable: '%s' -> '%s'\n", href.c_str(), again->href().c_str());
    std::abort();
  }
  return 0;
}
