// Server mode: the HMI's gRPC service on the address from
// NUVEK_EDGE_UPDATER_GRPC_ADDR (default 0.0.0.0:50054).
#pragma once

#include "engine/error.h"
#include "engine/signature.h"

namespace nuvek {

// Reads and checks the address (a bad one fails before anything is printed),
// prints "nuvek-edge-updater gRPC listening on http://{address}", then
// listens on exactly that address (IPv6 without IPv4, no SO_REUSEPORT) and
// serves `GrpcEdgeUpdater` over cleartext HTTP/2 until the process ends.
// Every update checks its objects against `keys` (none: not checked).
// Returns with an error (the bad address, or "transport error" caused by the
// operating system's error, e.g. the port is in use), or with success once a
// deferred stop signal wound it down: every call ended or was cancelled.
//
// gRPC's and protobuf's own log output is discarded: the program writes only
// its banner and its errors.
Result<void> run_server(const SigningKeys& keys);

}  // namespace nuvek
