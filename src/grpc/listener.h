// The server's own TCP listener: exactly one address, never shared, and the
// connections it accepts, ready to hand to gRPC.
#pragma once

#include "engine/error.h"
#include "engine/unique_fd.h"
#include "grpc/listen_address.h"

namespace nuvek {

// A blocking listening socket bound to exactly `address`: an IPv6 address
// takes no IPv4 traffic (IPV6_V6ONLY), and no other socket can share the
// port (no SO_REUSEPORT; SO_REUSEADDR only lets a restart reuse a port whose
// old connections linger in TIME_WAIT). Failures are "transport error"
// caused by the operating system's error, e.g. "Address already in use (os
// error 98)".
Result<UniqueFd> listen_exclusively(const ListenAddress& address);

// Waits (blocking) for the next connection and returns it non-blocking, with
// TCP_NODELAY and close-on-exec. Errors that belong to one connection are
// skipped; when descriptors or kernel memory run out it backs off (5 ms,
// doubling up to 1 s) and tries again. Fails only when the listener itself
// is broken ("transport error" with the operating system's error).
Result<UniqueFd> accept_connection(int listener);

}  // namespace nuvek
