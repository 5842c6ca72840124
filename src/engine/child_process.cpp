// Placeholder until the module lands.
#include "engine/child_process.h"

namespace nuvek {

Result<CommandOutput> run_captured(const std::vector<std::string>&) { return fail("not built"); }

}  // namespace nuvek
