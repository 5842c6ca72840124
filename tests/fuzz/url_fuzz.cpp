// The URL layer: any input either fails to parse or parses to a URL whose
// serialisation is stable (parsing it again gives the same text).
#include <cstdint>
#include <string_view>

#include "engine/url.h"
#include "fuzz/fuzz_failure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = nuvek::parse_url(input);
  if (!url) return 0;
  const std::string href = url->href();
  const auto again = nuvek::parse_url(href);
  if (!again) {
    nuvek::fuzzing::fail("serialised URL does not parse: '" + href + "': " + again.error().one_line());
  }
  if (again->href() != href) {
    nuvek::fuzzing::fail("round trip not stable: '" + href + "' -> '" + again->href() + "'");
  }
  return 0;
}
