#include "grpc/server.h"

namespace nuvek {

Result<void> run_server() { return fail("server mode is not available in this build yet"); }

}  // namespace nuvek
