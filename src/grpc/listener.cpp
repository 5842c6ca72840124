#include "grpc/listener.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

namespace nuvek {
namespace {

std::unexpected<Error> transport_error(int code) { return std::unexpected(os_error(code).context("transport error")); }

// accept() reports some errors of the connection it was about to hand over;
// the listener itself is fine and the next connection may be too.
bool is_connection_error(int code) {
  switch (code) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:  // refused by a firewall rule
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
  }
  return false;
}

// Out of descriptors or kernel memory: the connection waits in the backlog
// until running calls end and free some.
bool is_resource_shortage(int code) { return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM; }

}  // namespace

Result<UniqueFd> listen_exclusively(const ListenAddress& address) {
  UniqueFd fd(::socket(address.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (fd.get() < 0) return transport_error(errno);
  const int one = 1;
  if (address.family() == AF_INET6 && ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one) != 0) {
    return transport_error(errno);
  }
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return transport_error(errno);
  if (::bind(fd.get(), address.sockaddr_ptr(), address.sockaddr_length()) != 0) return transport_error(errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return transport_error(errno);
  return fd;
}

Result<UniqueFd> accept_connection(int listener) {
  using namespace std::chrono_literals;
  auto backoff = 5ms;
  while (true) {
    UniqueFd connection(::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (connection.get() >= 0) {
      const int one = 1;
      ::setsockopt(connection.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return connection;
    }
    const int code = errno;
    if (is_connection_error(code)) continue;
    if (!is_resource_shortage(code)) return transport_error(code);
    // Nothing signals a freed descriptor: back off rather than spin.
    std::this_thread::sleep_for(backoff);
    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1s);
  }
}

}  // namespace nuvek
