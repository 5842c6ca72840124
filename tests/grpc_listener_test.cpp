#include "grpc/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace nuvek {
namespace {

int int_option(int fd, int level, int name) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

ListenAddress parsed(const std::string& text) {
  auto address = parse_socket_address(text);
  if (!address) throw std::runtime_error(address.error().one_line());
  return *address;
}

// The address a listener actually got (its port when it asked for 0).
ListenAddress bound_address(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length), 0);
  if (storage.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage);
    return ListenAddress::v6(in6->sin6_addr, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&storage);
  return ListenAddress::v4(in->sin_addr, ntohs(in->sin_port));
}

TEST(ListenExclusively, ListensOnExactlyTheAddressWithoutSharingThePort) {
  for (const char* text : {"127.0.0.1:0", "[::1]:0"}) {
    SCOPED_TRACE(text);
    const ListenAddress address = parsed(text);
    auto listener = listen_exclusively(address);
    ASSERT_TRUE(listener.has_value()) << listener.error().one_line();
    const int fd = listener->get();
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_ACCEPTCONN), 1);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_REUSEPORT), 0);
    EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
    if (address.family() == AF_INET6) {
      EXPECT_EQ(int_option(fd, IPPROTO_IPV6, IPV6_V6ONLY), 1);
    }
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);  // accept() blocks
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);   // never inherited by sudo/systemctl

    // A second listener on the same address fails, however it asks.
    const ListenAddress taken = bound_address(fd);
    const auto second = listen_exclusively(taken);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().chain(),
              (std::vector<std::string>{"transport error", "Address already in use (os error 98)"}));
    const int other = ::socket(address.family(), SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    ::setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_NE(::bind(other, taken.sockaddr_ptr(), taken.sockaddr_length()), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    ::close(other);
  }
}

TEST(ListenExclusively, ReportsAnAddressThatIsNotLocal) {
  const auto refused = listen_exclusively(parsed("192.0.2.1:0"));  // TEST-NET-1, never assigned here
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().chain(),
            (std::vector<std::string>{"transport error", "Cannot assign requested address (os error 99)"}));
}

TEST(AcceptConnection, HandsOverNonBlockingConnectionsWithNoDelay) {
  auto listener = listen_exclusively(parsed("127.0.0.1:0"));
  ASSERT_TRUE(listener.has_value());
  const ListenAddress address = bound_address(listener->get());
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::connect(client.get(), address.sockaddr_ptr(), address.sockaddr_length()), 0);

  auto connection = accept_connection(listener->get());
  ASSERT_TRUE(connection.has_value()) << connection.error().one_line();
  const int fd = connection->get();
  EXPECT_NE(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(int_option(fd, IPPROTO_TCP, TCP_NODELAY), 1);
  EXPECT_EQ(int_option(fd, SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(AcceptConnection, FailsWhenTheListenerIsBroken) {
  const int not_a_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto accepted = accept_connection(not_a_listener);
  ::close(not_a_listener);
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().chain(), (std::vector<std::string>{"transport error", "Invalid argument (os error 22)"}));
}

}  // namespace
}  // namespace nuvek
