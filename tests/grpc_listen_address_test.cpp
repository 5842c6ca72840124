#include "grpc/listen_address.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace nuvek {
namespace {

const std::string kAddressError = "NUVEK_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)";

TEST(ParseSocketAddress, AcceptsAddressLiteralsInCanonicalForm) {
  const std::pair<std::string, std::string> cases[] = {
      {"0.0.0.0:50054", "0.0.0.0:50054"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"255.255.255.255:65535", "255.255.255.255:65535"},
      {"10.0.0.1:0", "10.0.0.1:0"},
      {"127.0.0.1:050054", "127.0.0.1:50054"},  // a port's leading zeros are only digits
      {"[::1]:6000", "[::1]:6000"},
      {"[::]:50054", "[::]:50054"},
      {"[0:0:0:0:0:0:0:1]:6000", "[::1]:6000"},
      {"[FE80::0001]:80", "[fe80::1]:80"},
      {"[fe80::1%2]:80", "[fe80::1%2]:80"},
      {"[fe80::1%0]:80", "[fe80::1]:80"},
      {"[2001:db8:0:0:1:0:0:1]:443", "[2001:db8::1:0:0:1]:443"},  // the first of two equal zero runs
      {"[2001:db8:0:1:1:1:1:1]:443", "[2001:db8:0:1:1:1:1:1]:443"},  // a single zero group stays
      {"[1:0:0:2:0:0:0:3]:1", "[1:0:0:2::3]:1"},                  // the longest run
      {"[::ffff:192.0.2.1]:8080", "[::ffff:192.0.2.1]:8080"},
      {"[::ffff:c000:201]:8080", "[::ffff:192.0.2.1]:8080"},
      {"[::192.0.2.1]:1", "[::c000:201]:1"},
      {"[1:2:3:4:5:6:7:8]:9", "[1:2:3:4:5:6:7:8]:9"},
      {"[1:2:3:4:5:6:7::]:9", "[1:2:3:4:5:6:7:0]:9"},
      {"[::2:3:4:5:6:7:8]:9", "[0:2:3:4:5:6:7:8]:9"},
      {"[1::]:9", "[1::]:9"},
      {"[1:2:3:4:5:6:1.2.3.4]:9", "[1:2:3:4:5:6:102:304]:9"},
  };
  for (const auto& [text, canonical] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_socket_address(text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
    EXPECT_EQ(parsed->to_string(), canonical);
  }
}

TEST(ParseSocketAddress, SetsFamilyAndPortForBind) {
  const auto v4 = parse_socket_address("127.0.0.1:6001");
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->family(), AF_INET);
  EXPECT_EQ(v4->port(), 6001);
  EXPECT_EQ(v4->sockaddr_length(), sizeof(sockaddr_in));
  const auto v6 = parse_socket_address("[::1]:6002");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->family(), AF_INET6);
  EXPECT_EQ(v6->port(), 6002);
  EXPECT_EQ(v6->sockaddr_length(), sizeof(sockaddr_in6));
}

TEST(ParseSocketAddress, RejectsAnythingButAnAddressLiteralWithPort) {
  const std::string cases[] = {
      "",
      "localhost:50054",
      "example.com:80",
      "0.0.0.0",
      ":50054",
      " 0.0.0.0:50054",
      "0.0.0.0:50054 ",
      "0.0.0.0: 50054",
      "0.0.0.0:50054\n",
      "0.0.0.0:65536",
      "0.0.0.0:99999999999",
      "0.0.0.0:",
      "0.0.0.0:+80",
      "0.0.0.0:-1",
      "0.0.0.0:0x50",
      "256.0.0.1:80",
      "1.2.3:80",
      "1.2.3.4.5:80",
      "01.2.3.4:80",
      "1.2.3.04:80",
      "1.2.3.4:80:80",
      "::1:6000",
      "[::1]",
      "[::1]:",
      "[::1]6000",
      "::1",
      "[127.0.0.1]:80",
      "[1:2:3:4:5:6:7:8:9]:1",
      "[1::2::3]:1",
      "[12345::]:1",
      "[:::]:1",
      "[1:2:3:4:5:6:7]:1",
      "[1.2.3.4::]:1",
      "[::1%]:1",
      "[::1%eth0]:1",
      "[::1%4294967296]:1",
      "[ ::1]:1",
      "[::g]:1",
      "http://0.0.0.0:50054",
      "0.0.0.0:50054/",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE("'" + text + "'");
    const auto parsed = parse_socket_address(text);
    ASSERT_FALSE(parsed.has_value()) << parsed->to_string();
    EXPECT_EQ(parsed.error().one_line(), "invalid socket address syntax");
  }
}

class ListenAddressSetting : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv("NUVEK_EDGE_UPDATER_GRPC_ADDR"); }
};

TEST_F(ListenAddressSetting, DefaultsWhenUnsetOrNotUnicode) {
  ::unsetenv("NUVEK_EDGE_UPDATER_GRPC_ADDR");
  EXPECT_EQ(listen_address_setting(), "0.0.0.0:50054");
  ::setenv("NUVEK_EDGE_UPDATER_GRPC_ADDR", "127.0.0.1:\xff", 1);
  EXPECT_EQ(listen_address_setting(), "0.0.0.0:50054");
  const auto address = listen_address_from_environment();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->to_string(), "0.0.0.0:50054");
}

TEST_F(ListenAddressSetting, TakesASetValueUnchanged) {
  ::setenv("NUVEK_EDGE_UPDATER_GRPC_ADDR", "[::1]:6000", 1);
  const auto address = listen_address_from_environment();
  ASSERT_TRUE(address.has_value());
  EXPECT_EQ(address->to_string(), "[::1]:6000");

  for (const char* bad : {"", " 0.0.0.0:50054", "localhost:50054"}) {
    SCOPED_TRACE(bad);
    ::setenv("NUVEK_EDGE_UPDATER_GRPC_ADDR", bad, 1);
    const auto refused = listen_address_from_environment();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().chain(), (std::vector<std::string>{kAddressError, "invalid socket address syntax"}));
  }
}

}  // namespace
}  // namespace nuvek
