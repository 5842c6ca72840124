// Server mode: the HMI's gRPC service on the address from
// NUVEK_EDGE_UPDATER_GRPC_ADDR (default 0.0.0.0:50054).
#pragma once

#include "engine/error.h"

namespace nuvek {

// Prints the banner, binds and serves until the process ends; returns only
// with an error (bad address, bind failure).
Result<void> run_server();

}  // namespace nuvek
