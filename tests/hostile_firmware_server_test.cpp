// A firmware server that breaks HTTP: each malformed answer must end the
// one-shot run with one clear error line, leave no staging file, keep the
// program's memory bounded and leave the installed build and its unit alone.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

#include "engine/update.h"
#include "support/https_server.h"
#include "support/process.h"
#include "support/stand_ins.h"

namespace nuvek::testing {
namespace {

constexpr uint64_t kMiB = 1 << 20;

// The largest resident set of any child this test process has waited for
// (the updater, and the stand-ins it ran), in bytes.
uint64_t peak_child_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  return static_cast<uint64_t>(usage.ru_maxrss) * 1024;
}

bool built_with_sanitizers() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

std::string head(const std::string& headers) { return "HTTP/1.1 200 OK\r\n" + headers + "Connection: close\r\n\r\n"; }

class HostileFirmwareServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    std::filesystem::create_directories(bin_);
    write_file(bin_ / "map-daemon", "old build");
    std::filesystem::permissions(bin_ / "map-daemon", std::filesystem::perms(0750));
  }

  // Serves `route` for map-daemon, runs a one-shot update of it, and checks
  // that it failed with an error line starting with `error` and containing
  // `detail`, leaving everything as it was.
  void expect_refused(const Route& route, const std::string& error, const std::string& detail) {
    server_.set_route("/Nuvek/map-daemon-latest.firmware", route);
    EnvEdits env = stand_ins_.env();
    env["DRAVIX_BIN_DIR"] = bin_.string();
    env["NUVEK_FIRMWARE_BASE_URL"] = server_.url("/Nuvek/");
    const RunResult run = run_updater({"--binary", "map-daemon"}, env);

    EXPECT_EQ(run.exit_status, 1) << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with(error)) << run.err;
    EXPECT_NE(run.err.find(detail), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
    EXPECT_EQ(list_dir(bin_), std::vector<std::string>{"map-daemon"});
    EXPECT_EQ(read_file(bin_ / "map-daemon"), "old build");
    EXPECT_EQ(file_mode(bin_ / "map-daemon"), 0750u);
    EXPECT_EQ(stand_ins_.calls(), std::vector<std::string>{});
    // Sanitizers keep freed memory in quarantine; only a plain build's figure means something.
    if (!built_with_sanitizers()) {
      EXPECT_LT(peak_child_rss(), 48 * kMiB);
    }
  }

  TempDir tmp_;
  std::filesystem::path bin_ = tmp_ / "bin";
  StandIns stand_ins_;
  HttpsServer server_;
};

// Each case in a test of its own: every test process measures its own peak.
TEST_F(HostileFirmwareServer, HugeContentLengthThenHangUp) {
  expect_refused(Route{.raw_head = head("Content-Length: 1099511627776\r\n"), .elf_size = 128 * kMiB,
                       .drop_after = 128 * kMiB},
                 "reading response body", "transfer closed with");
}

TEST_F(HostileFirmwareServer, ContentLengthBeyondAnyFileSize) {
  expect_refused(Route{.raw_head = head("Content-Length: 99999999999999999999999\r\n"), .body = elf_body()},
                 "HTTP GET ", "invalid Content-Length '99999999999999999999999'");
}

TEST_F(HostileFirmwareServer, NegativeContentLength) {
  expect_refused(Route{.raw_head = head("Content-Length: -1\r\n"), .body = elf_body()}, "HTTP GET ", "Invalid Content-Length");
}

TEST_F(HostileFirmwareServer, BodyLongerThanContentLength) {
  const std::string body = elf_body("complete build");
  expect_refused(Route{.raw_head = head("Content-Length: " + std::to_string(body.size()) + "\r\n"),
                       .body = body + "and more bytes than announced"},
                 "reading response body", "the server sent more body bytes than it announced");
}

TEST_F(HostileFirmwareServer, BodyShorterThanContentLengthWithTlsClose) {
  expect_refused(Route{.elf_size = 4 * kMiB, .drop_after = kMiB, .cut = "tls_close"}, "reading response body",
                 "transfer closed with 3145728 bytes remaining");
}

TEST_F(HostileFirmwareServer, TlsAlertMidBody) {
  expect_refused(Route{.elf_size = 4 * kMiB, .drop_after = kMiB, .cut = "tls_alert"}, "reading response body", "SSL");
}

TEST_F(HostileFirmwareServer, BrokenChunkedEncoding) {
  expect_refused(Route{.raw_head = head("Transfer-Encoding: chunked\r\n"),
                       .body = "4\r\n\x7f" "ELF\r\nzz-not-a-size\r\npayload\r\n0\r\n\r\n"},
                 "reading response body", "chunked-encoding");
}

TEST_F(HostileFirmwareServer, ChunkedBodyWithoutItsLastChunk) {
  expect_refused(Route{.raw_head = head("Transfer-Encoding: chunked\r\n"), .body = "4\r\n\x7f" "ELF\r\n3\r\nabc\r\n"},
                 "reading response body", "transfer closed");
}

TEST_F(HostileFirmwareServer, MegabyteHeaderLine) {
  expect_refused(Route{.raw_head = head("X-Padding: " + std::string(2 * kMiB, 'a') + "\r\n"), .body = elf_body()},
                 "HTTP GET ", "response header line too long");
}

TEST_F(HostileFirmwareServer, MegabytesOfHeaderLines) {
  std::string headers;
  for (int i = 0; i < 64; ++i) headers += "X-Padding-" + std::to_string(i) + ": " + std::string(32 * 1024, 'a') + "\r\n";
  expect_refused(Route{.raw_head = head(headers), .body = elf_body()}, "HTTP GET ", "Too large response headers");
}

TEST_F(HostileFirmwareServer, SlowTrickle) {
  if (DOWNLOAD_TIME_LIMIT > std::chrono::seconds(30)) {
    GTEST_SKIP() << "needs a test build with a short download limit (-DNUVEK_DOWNLOAD_TIMEOUT_SECONDS)";
  }
  expect_refused(Route{.elf_size = kMiB, .trickle_seconds = 0.5}, "reading response body",
                 "operation timed out after " + std::to_string(DOWNLOAD_TIME_LIMIT.count()) + " seconds");
}

}  // namespace
}  // namespace nuvek::testing
