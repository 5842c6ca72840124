// Placeholder until the module lands.
#include "engine/update.h"

namespace nuvek {

Result<void> run_update(std::string_view, const std::optional<std::string>&, ProgressSink&) { return fail("not built"); }

}  // namespace nuvek
