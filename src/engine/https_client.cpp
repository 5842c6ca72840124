// Placeholder until the module lands.
#include "engine/https_client.h"

namespace nuvek {

Result<void> https_get(const std::string&, const BodyChunkHandler&, std::chrono::seconds) { return fail("not built"); }
std::string http_status_text(long) { return {}; }

}  // namespace nuvek
