// Placeholder until the module lands.
#include "engine/url.h"

namespace nuvek {

Result<Url> parse_url(std::string_view) { return fail("not built"); }
std::string Url::href() const { return {}; }

}  // namespace nuvek
