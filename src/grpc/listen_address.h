// Where the server listens: NUVEK_EDGE_UPDATER_GRPC_ADDR, an IP socket
// address literal ("0.0.0.0:50054", "[::1]:6000"), and its canonical text.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <string_view>

#include "engine/error.h"

namespace nuvek {

inline constexpr std::string_view DEFAULT_GRPC_ADDR = "0.0.0.0:50054";

// One IPv4 or IPv6 address with a TCP port (and, for IPv6, an optional
// numeric scope id), ready for bind().
class ListenAddress {
 public:
  static ListenAddress v4(const in_addr& address, uint16_t port);
  static ListenAddress v6(const in6_addr& address, uint16_t port, uint32_t scope_id = 0);

  int family() const { return storage_.ss_family; }
  uint16_t port() const;
  const sockaddr* sockaddr_ptr() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_length() const;

  // "127.0.0.1:50054", "[::1]:6000", "[fe80::1%2]:6000": IPv6 in the RFC 5952
  // form (lower case, the longest run of two or more zero groups as "::",
  // IPv4-mapped addresses as "::ffff:a.b.c.d").
  std::string to_string() const;

 private:
  sockaddr_storage storage_{};
};

// Accepts exactly "a.b.c.d:port" (decimal octets without leading zeros) and
// "[ipv6]:port" or "[ipv6%scope]:port", the port in decimal up to 65535.
// Host names, a missing port and any blank fail with "invalid socket address
// syntax"; nothing is resolved.
Result<ListenAddress> parse_socket_address(std::string_view text);

// The variable's value exactly as set, or DEFAULT_GRPC_ADDR when it is unset
// or not valid UTF-8.
std::string listen_address_setting();

// The setting, parsed; a bad value fails with "NUVEK_EDGE_UPDATER_GRPC_ADDR
// must be a valid host:port (e.g. 0.0.0.0:50054)" caused by the parser's message.
Result<ListenAddress> listen_address_from_environment();

}  // namespace nuvek
