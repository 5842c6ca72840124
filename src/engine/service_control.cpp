// Placeholder until the module lands.
#include "engine/service_control.h"

namespace nuvek {

Result<CommandOutput> systemctl_with_timeout(std::string_view, std::string_view) { return fail("not built"); }
std::string explain_systemctl_failure(std::string_view, std::string_view, const CommandOutput&) { return {}; }

}  // namespace nuvek
