// Server mode end to end: the built program on a loopback port, driven by
// gRPC C++'s client and by plain HTTP/2 requests (libcurl), checked as an HMI
// developer or an operator sees it: the banner, errors on standard error,
// statuses, messages and the bytes on the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

#include "engine/unique_fd.h"
#include "grpc/listen_address.h"
#include "support/grpc_client.h"
#include "support/process.h"
#include "support/server_process.h"

namespace nuvek::testing {

using nuvek_edge_updater::GetHealthResponse;
using nuvek_edge_updater::RunUpdateRequest;
namespace {

using namespace std::chrono_literals;

// The banner is followed by the address as the server reports it, which may be written differently
// from the one given (see the IPv6 test).
const std::string kBanner = "nuvek-edge-updater gRPC listening on http://";
// This is the same 34-byte GetHealthResponse encoding that the codec test checks.
const std::string kHealthBytes = std::string("\x08\x01\x12\x17", 4) + "nuvek-edge-updater gRPC\x1a\x05" + "0.1.0";
const std::string kDecodePrefix = "failed to decode Protobuf message: ";
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";


// A message of exactly `size` bytes: `prefix` and then an unknown field 15
// that fills the rest.
std::string padded_message(size_t size, const std::string& prefix = "") {
  // The width of the padding field's length varint depends on the payload it measures, so each
  // width from one to five is tried until the whole message is exactly size. With a one-byte key
  // and no prefix, for 4194304 widths one to three overshoot (4194307, 4194306, 4194305) and width
  // four fits with a payload of 4194299.
  for (size_t length_bytes = 1; length_bytes <= 5; ++length_bytes) {
    const size_t payload = size - prefix.size() - 1 - length_bytes;
    std::string message = prefix + protobuf_string_field(15, std::string(payload, 'x'));
    if (message.size() == size) return message;
  }
  // This is reached only when no width gives the exact size.
  throw std::logic_error("no padding fits");
}

// A listening socket of the test's own, holding a port.
class PortHolder {
 public:
  // Binds and listens on the loopback port so that an updater started afterwards finds it taken.
  // UniqueFd closes the socket, and frees the port, when the holder is destroyed.
  explicit PortHolder(uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const ListenAddress address = ListenAddress::v4(in_addr{htonl(INADDR_LOOPBACK)}, port);
    if (::bind(fd_.get(), address.sockaddr_ptr(), address.sockaddr_length()) != 0 || ::listen(fd_.get(), 1) != 0) {
      throw std::runtime_error("cannot hold port " + std::to_string(port));
    }
  }

 private:
  UniqueFd fd_;
};

TEST(GrpcServerStart, RefusesAnythingButASocketAddressBeforePrintingTheBanner) {
  // The values lack a port, use a host name, carry stray spaces, are empty or have a port above
  // 65535. Each must exit with status 1 and print nothing on standard output, which shows the
  // address is checked before the banner.
  for (const char* value : {"localhost:50054", "0.0.0.0", " 0.0.0.0:50054", "", "[::1]:65536", "127.0.0.1:50054 "}) {
    SCOPED_TRACE(std::string("'") + value + "'");
    const RunResult run = run_updater({}, {{"NUVEK_EDGE_UPDATER_GRPC_ADDR", value}});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: NUVEK_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)\n"
              "\n"
              "Caused by:\n"
              "    invalid socket address syntax\n");
  }
}

TEST(GrpcServerStart, APortInUseFailsAfterTheBannerWithTheSystemsError) {
  const uint16_t port = free_loopback_port();
  const PortHolder holder(port);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  // Binding fails only after the banner is printed, so standard output still carries it while
  // standard error reports the system's error.
  const RunResult run = run_updater({"--base-url", "ignored"}, {{"NUVEK_EDGE_UPDATER_GRPC_ADDR", address}});
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.out, kBanner + address + "\n");
  EXPECT_EQ(run.err, "Error: transport error\n\nCaused by:\n    Address already in use (os error 98)\n");
}

TEST(GrpcServerStart, ASecondUpdaterCannotShareThePort) {
  const std::string address = "127.0.0.1:" + std::to_string(free_loopback_port());
  const ServerProcess first({{"NUVEK_EDGE_UPDATER_GRPC_ADDR", address}});
  ASSERT_EQ(first.banner(), kBanner + address);

  // The second process prints its banner and then fails to bind; the first must keep serving
  // afterwards.
  const RunResult second = run_updater({}, {{"NUVEK_EDGE_UPDATER_GRPC_ADDR", address}});
  EXPECT_EQ(second.exit_status, 1);
  EXPECT_EQ(second.out, kBanner + address + "\n");
  EXPECT_EQ(second.err, "Error: transport error\n\nCaused by:\n    Address already in use (os error 98)\n");

  GetHealthResponse health;
  EXPECT_EQ(UpdaterClient(address).get_health(health).code, grpc::StatusCode::OK);
  EXPECT_TRUE(first.running());
}

TEST(GrpcServerStart, ListensOnAnIpv6AddressOnly) {
  const uint16_t port = free_loopback_port(true);
  const ServerProcess server({{"NUVEK_EDGE_UPDATER_GRPC_ADDR", "[0:0::1]:" + std::to_string(port)}});
  // The banner shows the given [0:0::1] in its short form [::1].
  ASSERT_EQ(server.banner(), kBanner + "[::1]:" + std::to_string(port));

  GetHealthResponse health;
  EXPECT_EQ(UpdaterClient("[::1]:" + std::to_string(port)).get_health(health).code, grpc::StatusCode::OK);
  EXPECT_TRUE(health.ok());
  // Nothing answers on IPv4.
  const CallStatus v4 = UpdaterClient("127.0.0.1:" + std::to_string(port)).get_health(health, 1s);
  EXPECT_NE(v4.code, grpc::StatusCode::OK);
  EXPECT_EQ(server.stderr_text(), "");
}

// Each test gets a fresh updater process on a free loopback port and a client for it. Members are
// initialised in declaration order, so address_ is already set when server_ and client_ are built
// from it.
class GrpcServer : public ::testing::Test {
 protected:
  GrpcServer()
      : address_("127.0.0.1:" + std::to_string(free_loopback_port())),
        server_({{"NUVEK_EDGE_UPDATER_GRPC_ADDR", address_}}),
        client_(address_) {}

  // SetUp waits for the banner, so no test sends a call before the server listens.
  void SetUp() override { ASSERT_EQ(server_.banner(), kBanner + address_); }
  // After every test the process must still be running and must have written nothing to standard
  // error.
  void TearDown() override {
    EXPECT_TRUE(server_.running());
    // Neither gRPC nor protobuf adds lines of its own.
    EXPECT_EQ(server_.stderr_text(), "");
  }

  std::string url(const std::string& path) const { return "http://" + address_ + path; }

  void expect_status(const CallStatus& got, grpc::StatusCode code, const std::string& message) {
    EXPECT_EQ(got.code, code) << got.message;
    EXPECT_EQ(got.message, message);
  }

  std::string address_;
  ServerProcess server_;
  UpdaterClient client_;
};

TEST_F(GrpcServer, HealthAnswersItsThreeFixedValues) {
  for (int i = 0; i < 3; ++i) {
    GetHealthResponse health;
    const CallStatus status = client_.get_health(health);
    EXPECT_EQ(status.code, grpc::StatusCode::OK);
    EXPECT_TRUE(health.ok());
    EXPECT_EQ(health.service(), "nuvek-edge-updater gRPC");
    EXPECT_EQ(health.version(), "0.1.0");
  }
}

TEST_F(GrpcServer, HealthEncodesToTheSame34BytesOnTheWire) {
  // raw_call sends an empty request through gRPC C++, and http2_post then checks the same call at
  // the HTTP/2 level: one header block before the body and a trailer block with status 0.
  const RawResult raw = client_.raw_call(kHealthPath, std::string());
  expect_status(raw.status, grpc::StatusCode::OK, "");
  EXPECT_EQ(raw.messages, std::vector<std::string>{kHealthBytes});

  const Http2Reply reply = http2_post(url(kHealthPath), grpc_frame(""));
  ASSERT_TRUE(reply.complete()) << reply.error;
  EXPECT_EQ(reply.http_status, 200);
  EXPECT_EQ(reply.body, grpc_frame(kHealthBytes));  // uncompressed
  ASSERT_EQ(reply.header_blocks.size(), 2u);
  EXPECT_EQ(reply.header_blocks[0],
            (std::vector<std::string>{"content-type: application/grpc", "grpc-accept-encoding: identity"}));
  EXPECT_EQ(reply.header_blocks[1], std::vector<std::string>{"grpc-status: 0"});
}

TEST_F(GrpcServer, HealthSkipsUnknownFieldsInItsRequest) {
  // Field 1 holds non-UTF-8 bytes, followed by an unknown varint field 2, a 32-bit field 3 and a
  // group of field 4 holding a varint; all of them must be skipped.
  const std::string request = protobuf_string_field(1, "\xff\xfe") + std::string("\x10\x01\x1d\x01\x02\x03\x04", 7) +
                              "\x23\x08\x01\x24";
  const RawResult raw = client_.raw_call(kHealthPath, request);
  expect_status(raw.status, grpc::StatusCode::OK, "");
  EXPECT_EQ(raw.messages, std::vector<std::string>{kHealthBytes});
}

TEST_F(GrpcServer, UnknownPathsGetUnimplementedWithoutMessageOrBody) {
  // A wrong case, a trailing slash, an unknown method, and the standard health and reflection
  // services are all unserved. Each gets a single header block with grpc-status 12 (UNIMPLEMENTED)
  // and no body.
  for (const std::string path : {"/nuvek_edge_updater.NuvekEdgeUpdater/getHealth",
                                 "/nuvek_edge_updater.NuvekEdgeUpdater/GetHealth/",
                                 "/nuvek_edge_updater.NuvekEdgeUpdater/Nothing", "/grpc.health.v1.Health/Check",
                                 "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                                 "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"}) {
    SCOPED_TRACE(path);
    // No body: the answer comes before any would be read, and libcurl may
    // lose an answer to a reset that follows it while it is still sending.
    const Http2Reply reply = http2_post(url(path), "");
    ASSERT_TRUE(reply.complete()) << reply.error;
    EXPECT_EQ(reply.http_status, 200);
    EXPECT_EQ(reply.header_blocks,
              (std::vector<std::vector<std::string>>{{"content-type: application/grpc", "grpc-status: 12"}}));
    EXPECT_EQ(reply.body, "");

    // Through gRPC C++ the same path shows up as UNIMPLEMENTED with an empty message.
    expect_status(client_.raw_call(path, std::string()).status, grpc::StatusCode::UNIMPLEMENTED, "");
  }
}

TEST_F(GrpcServer, UndecodableRequestsGetInternalWithTheReason) {
  const struct {
    const char* path;
    std::string request;
    std::string message;
  } cases[] = {
      {kHealthPath, "\x08", kDecodePrefix + "invalid varint"},
      {kHealthPath, "\x0f", kDecodePrefix + "invalid wire type value: 7"},
      {kRunUpdatePath, "\x0a\x05map", kDecodePrefix + "RunUpdateRequest.binary: buffer underflow"},
      {kRunUpdatePath, protobuf_string_field(1, "map-daemon\xff") + protobuf_string_field(3, "CONFIRM"),
       kDecodePrefix + "RunUpdateRequest.binary: " + kNotUtf8},
      {kRunUpdatePath, protobuf_string_field(2, "\xe2\x80") + protobuf_string_field(3, "CONFIRM"),
       kDecodePrefix + "RunUpdateRequest.base_url: " + kNotUtf8},
      {kRunUpdatePath, protobuf_string_field(1, "map-daemon") + protobuf_string_field(3, "CONFIRM\xc3"),
       kDecodePrefix + "RunUpdateRequest.confirm_token: " + kNotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const RawResult raw = client_.raw_call(c.path, c.request);
    expect_status(raw.status, grpc::StatusCode::INTERNAL, c.message);
    EXPECT_TRUE(raw.messages.empty());
  }
}

TEST_F(GrpcServer, ACallWithoutARequestMessageGetsInternal) {
  for (const char* path : {kHealthPath, kRunUpdatePath}) {
    SCOPED_TRACE(path);
    // nullopt sends no message at all, as opposed to an empty one, and both methods then answer
    // Missing request message.
    const RawResult raw = client_.raw_call(path, std::nullopt);
    expect_status(raw.status, grpc::StatusCode::INTERNAL, "Missing request message.");
    EXPECT_TRUE(raw.messages.empty());
  }
}

TEST_F(GrpcServer, AcceptsFourMebibyteRequestsAndRefusesLargerOnes) {
  const RawResult at_limit = client_.raw_call(kHealthPath, padded_message(4'194'304));
  expect_status(at_limit.status, grpc::StatusCode::OK, "");
  EXPECT_EQ(at_limit.messages, std::vector<std::string>{kHealthBytes});
  // Decoded in full: the check after decoding speaks.
  const RawResult update_at_limit =
      client_.raw_call(kRunUpdatePath, padded_message(4'194'304, protobuf_string_field(3, "confirm")));
  // A lowercase token gets INVALID_ARGUMENT rather than OUT_OF_RANGE, which proves a message of
  // exactly the limit passes the size check.
  expect_status(update_at_limit.status, grpc::StatusCode::INVALID_ARGUMENT, "Confirm token required: CONFIRM");

  for (const char* path : {kHealthPath, kRunUpdatePath}) {
    SCOPED_TRACE(path);
    // From 4194305 up to 8388608 bytes, the service refuses with OUT_OF_RANGE naming the size,
    // even though the prefix carries a valid token.
    for (size_t size : {4'194'305u, 8'388'608u}) {
      const RawResult over = client_.raw_call(path, padded_message(size, protobuf_string_field(3, "CONFIRM")));
      expect_status(over.status, grpc::StatusCode::OUT_OF_RANGE,
                    "Error, message length too large: found " + std::to_string(size) +
                        " bytes, the limit is: 4194304");
      EXPECT_TRUE(over.messages.empty());
    }
    // Beyond the receive bound gRPC refuses the message itself, in its own words.
    const RawResult huge = client_.raw_call(path, padded_message(8'388'609));
    // Only the code is checked, because the message wording is gRPC's own.
    EXPECT_EQ(huge.status.code, grpc::StatusCode::RESOURCE_EXHAUSTED) << huge.status.message;
  }
}

TEST_F(GrpcServer, RefusesCompressedRequests) {
  for (const char* path : {kHealthPath, kRunUpdatePath}) {
    SCOPED_TRACE(path);
    // gRPC C++'s client compressing with gzip: refused in gRPC's own words.
    const RawResult gzip = client_.raw_call(path, protobuf_string_field(3, "CONFIRM"), true);
    EXPECT_EQ(gzip.status.code, grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_NE(gzip.status.message.find("gzip"), std::string::npos) << gzip.status.message;
    EXPECT_TRUE(gzip.messages.empty());

    for (const char* encoding : {"gzip", "deflate"}) {
      // Over plain HTTP/2, the grpc-encoding header alone, with no body, already gets a
      // trailers-only reply whose second line is grpc-status 12.
      const Http2Reply reply = http2_post(url(path), "", {std::string("grpc-encoding: ") + encoding});
      ASSERT_TRUE(reply.complete()) << reply.error;
      EXPECT_EQ(reply.http_status, 200);
      ASSERT_EQ(reply.header_blocks.size(), 1u);
      EXPECT_EQ(reply.header_blocks[0][1], "grpc-status: 12");
      EXPECT_EQ(reply.body, "");
    }
  }
}

// The cases are a lowercase token, a trailing space, an empty token, a whitespace-only binary and
// a wrongly cased name. Each gets INVALID_ARGUMENT, and no stream message arrives before the
// status.
TEST_F(GrpcServer, RefusesRequestsThatFailTheChecksWithoutStartingAnything) {
  const struct {
    RunUpdateRequest request;
    std::string message;
  } cases[] = {
      {update_request("map-daemon", "confirm"), "Confirm token required: CONFIRM"},
      {update_request("map-daemon", "CONFIRM "), "Confirm token required: CONFIRM"},
      {update_request("map-daemon", ""), "Confirm token required: CONFIRM"},
      {update_request(" \n ", "CONFIRM"), "binary is required (one name, comma-separated names, or `all`)"},
      {update_request("Map-Daemon", "CONFIRM"),
       "Unsupported binary 'Map-Daemon'. Allowed: task-engine, nuvek-finder, nuvek-navi-daemon, map-daemon, "
       "map-prefill, trip-planner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const UpdateStreamResult result = client_.run_update(c.request);
    expect_status(result.status, grpc::StatusCode::INVALID_ARGUMENT, c.message);
    EXPECT_TRUE(result.messages.empty());
  }
}

TEST_F(GrpcServer, SurvivesGarbageAndHangUps) {
  // Opens a bare TCP connection to the server's address, carrying neither gRPC nor HTTP/2 framing.
  const auto connect_raw = [&] {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = parse_socket_address(address_);
    EXPECT_EQ(::connect(fd, address->sockaddr_ptr(), address->sockaddr_length()), 0);
    return fd;
  };
  // Malformed input of several kinds, one of which stops partway through the HTTP/2 connection
  // start.
  const std::string garbage[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
      std::string(10000, '\xff'),
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + std::string("\x00\x00\x04\x08\x00\x00\x00\x00\x00\xff\xff\xff", 12),
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",  // and then nothing: hang up half-way
  };
  for (const auto& bytes : garbage) {
    const int fd = connect_raw();
    // The server may close first: a write error is fine, a SIGPIPE would end the test.
    EXPECT_GT(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), 0);
    ::shutdown(fd, SHUT_WR);
    char buffer[4096];
    while (::read(fd, buffer, sizeof buffer) > 0) {
    }
    ::close(fd);
  }
  // Many calls at once, on many connections, some abandoned half-way.
  std::vector<std::future<CallStatus>> calls;
  // Fifty concurrent callers, each with its own UpdaterClient. Every fifth caller, ten in all,
  // starts RunUpdate with a wrong token and cancels at once, reporting OK because only the
  // server's survival matters there. The other forty ask for health, which must succeed.
  for (int i = 0; i < 50; ++i) {
    calls.push_back(std::async(std::launch::async, [&, i] {
      UpdaterClient client(address_);
      if (i % 5 == 0) {
        grpc::ClientContext context;
        auto reader = client.stub().RunUpdate(&context, update_request("map-daemon", "nope"));
        context.TryCancel();
        return CallStatus{grpc::StatusCode::OK, ""};
      }
      GetHealthResponse health;
      return client.get_health(health);
    }));
  }
  for (auto& call : calls) {
    const CallStatus status = call.get();
    EXPECT_EQ(status.code, grpc::StatusCode::OK) << status.message;
  }
  GetHealthResponse health;
  // A final health call on the fixture's client shows the server still answers; TearDown then
  // checks that the process is alive and silent.
  EXPECT_EQ(client_.get_health(health).code, grpc::StatusCode::OK);
}

}  // namespace
}  // namespace nuvek::testing
