/*
 * Checks https_get against a loopback HTTPS test server that the HttpsGet fixture starts fresh for
 * each test, and skips every fixture test when the build has no test CA directory. Most tests go
 * through fetch, which keeps every chunk the handler receives next to the returned Result, so a
 * test can compare the joined body, the chunk count and the error chain. The helpers answer,
 * body_route and redirect_route build the server's routes, and the server's recorded requests show
 * what the client really sent. RefusingPort provides a loopback port that refuses connections, and
 * generated_byte recomputes the body the server produces for Route::elf_size, so a large download
 * can be checked byte by byte.
 */
#include "engine/https_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/https_server.h"

namespace nuvek {
namespace {

using nuvek::testing::HttpsServer;
using nuvek::testing::Route;
using Chain = std::vector<std::string>;

// The timeout every fetch passes unless a test gives its own, as TimesOutWaitingForTheResponse
// does with one second.
constexpr std::chrono::seconds kTimeout(30);

// What one GET returned and the chunks its handler received.
struct Fetched {
  // The handler inside fetch always returns success, so any error held here was raised by
  // https_get itself.
  Result<void> result;
  // One entry per handler call, in arrival order. Tests use the count: more than one means the
  // body was streamed, and none means the handler was never called.
  std::vector<std::string> chunks;

  // Joins the chunks in order. With no chunks it gives an empty string, so empty-body cases still
  // compare equal.
  std::string body() const {
    std::string out;
    for (const auto& chunk : chunks) out += chunk;
    return out;
  }
  // Gives an empty chain on success, so comparing with an expected Chain fails as a plain mismatch
  // instead of calling error() on a successful Result.
  Chain chain() const { return result ? Chain{} : result.error().chain(); }
};

// The handler captures out by reference and copies each chunk into an owned string, so out must
// outlive the call. Returning an empty Result lets https_get go on to the next chunk.
Fetched fetch(const std::string& url, std::chrono::seconds timeout = kTimeout) {
  Fetched out;
  out.result = https_get(
      url,
      [&out](std::string_view chunk) -> Result<void> {
        out.chunks.emplace_back(chunk);
        return {};
      },
      timeout);
  return out;
}

// The route carries only a status and a body; body_route is the 200 case of it.
Route answer(int status, std::string body) {
  Route route;
  route.status = status;
  route.body = std::move(body);
  return route;
}

Route body_route(std::string body) { return answer(200, std::move(body)); }

// The body stays empty and only Location is set. The location may be an absolute URL or a bare
// path, and the redirect test alternates between the two.
Route redirect_route(int status, std::string location) {
  Route route;
  route.status = status;
  route.headers["Location"] = std::move(location);
  return route;
}

// Byte `offset` of a body the server generates for `Route::elf_size`.
char generated_byte(uint64_t offset) {
  // The signature is built once, on the first call. Offsets inside it return its bytes, and later
  // offsets return offset % 251; for example, if offset 1000 lies past the signature, the byte is
  // 1000 % 251 = 247.
  static const std::string signature = testing::elf_body("");
  return offset < signature.size() ? signature[offset] : static_cast<char>(offset % 251);
}

// A loopback port bound but not listening: connecting to it is refused.
class RefusingPort {
 public:
  // sin_port stays 0 from the value-initialisation, so bind lets the kernel pick a free port, and
  // getsockname writes the chosen one back into address. No listen() follows, so a connect to this
  // port is refused.
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot bind a loopback port");
    }
    // The port is converted from network byte order. The fd stays bound while the object lives, so
    // no other socket can take the port during a test.
    port_ = ntohs(address.sin_port);
  }
  // Closing the descriptor frees the port, so tests keep the object alive for as long as they
  // fetch from it.
  ~RefusingPort() { ::close(fd_); }
  // Copying is deleted so that only one object ever closes fd_.
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

class HttpsGet : public ::testing::Test {
 protected:
  // The skip comes before emplace, so a skipped test never starts a server. Each test gets a new
  // server, which makes requests() start empty.
  void SetUp() override {
    if (HttpsServer::pki_dir().empty()) GTEST_SKIP() << "this build has no test CA compiled in";
    server.emplace();
  }

  // Requests the server received for paths starting with `prefix`.
  size_t requests_under(const std::string& prefix) const {
    // starts_with keeps the counts apart: "/near/" never matches a "/far/" path.
    size_t count = 0;
    for (const auto& request : server->requests()) count += request.path.starts_with(prefix) ? 1 : 0;
    return count;
  }

  // Held in an optional so that construction waits for SetUp's CA check. Test bodies dereference
  // it without a check, because they run only when SetUp did not skip.
  std::optional<HttpsServer> server;
};

TEST_F(HttpsGet, HandsTheBodyOverInChunksAndAddsNoHeaders) {
  std::string body;
  // 300 KiB of varied byte values, which is large enough that the test expects more than one
  // chunk.
  for (int i = 0; i < 300 * 1024; ++i) body += static_cast<char>((i * 31 + i / 7) % 256);
  server->set_route("/fw/map-daemon-latest.firmware", body_route(body));

  const Fetched got = fetch(server->url("/fw/map-daemon-latest.firmware"));

  ASSERT_TRUE(got.result) << got.result.error().one_line();
  EXPECT_GT(got.chunks.size(), 1u);
  EXPECT_EQ(got.body(), body);
  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/fw/map-daemon-latest.firmware");
  std::vector<std::string> header_names;
  for (const auto& [name, value] : requests[0].headers) header_names.push_back(name);
  // Only accept and host, lower-case and in this order as the server records them. Any extra
  // request header fails this check.
  EXPECT_EQ(header_names, (std::vector<std::string>{"accept", "host"}));
}

TEST_F(HttpsGet, StreamsAMultiMebibyteBodyChunkByChunk) {
  // 8,388,608 + 4,093 = 8,392,701 bytes, generated by the server instead of being held in the
  // test.
  const uint64_t size = 8 * 1024 * 1024 + 4093;
  Route big;
  big.elf_size = size;
  server->set_route("/big", big);

  uint64_t received = 0, wrong_bytes = 0;
  size_t largest_chunk = 0;
  const auto result = https_get(server->url("/big"), [&](std::string_view chunk) -> Result<void> {
    // received grows by one per byte, so it indexes generated_byte and ends as the total length.
    // Mismatches are counted, not asserted one by one, so a bad body gives one failure.
    for (const char c : chunk) wrong_bytes += c == generated_byte(received++) ? 0 : 1;
    largest_chunk = std::max(largest_chunk, chunk.size());
    return {};
  }, kTimeout);

  ASSERT_TRUE(result) << result.error().one_line();
  EXPECT_EQ(received, size);
  EXPECT_EQ(wrong_bytes, 0u);
  // No chunk may exceed 1 MiB, which shows the 8 MiB body is handed over piece by piece and not as
  // a whole.
  EXPECT_LE(largest_chunk, 1024u * 1024u);
}

TEST_F(HttpsGet, AcceptsOnlyA2xxFinalStatus) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // without " for {url}"; empty when the GET succeeds
  };
  // Every 2xx status succeeds, 299 and an empty 204 included. A 3xx without Location fails like a
  // 4xx or 5xx, and no handler call happens for any failure.
  const Case cases[] = {
      {200, "firmware", ""},
      {200, "", ""},
      {204, "", ""},
      {299, "x", ""},
      {300, "pick one", "HTTP 300 Multiple Choices"},
      {304, "", "HTTP 304 Not Modified"},
      {404, "missing", "HTTP 404 Not Found"},
      {500, "boom", "HTTP 500 Internal Server Error"},
      {599, "odd", "HTTP 599 <unknown status code>"},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets its own path, so each server route keeps its own status.
    const std::string path = "/status/" + std::to_string(index++);
    server->set_route(path, answer(c.status, c.body));

    const Fetched got = fetch(server->url(path));

    if (c.error.empty()) {
      ASSERT_TRUE(got.result) << got.result.error().one_line();
      EXPECT_EQ(got.body(), c.body);
      // A non-empty body this small arrives as exactly one chunk, and an empty body causes no
      // handler call at all.
      EXPECT_EQ(got.chunks.size(), c.body.empty() ? 0u : 1u);
    } else {
      // A single-entry chain of the form "HTTP <code> <reason> for <url>"; for example, case index
      // 6 gives "HTTP 404 Not Found for" followed by the URL ending in /status/6.
      EXPECT_EQ(got.chain(), Chain{c.error + " for " + server->url(path)});
      EXPECT_TRUE(got.chunks.empty());
    }
  }
}

TEST(HttpStatusText, GivesTheStandardReasonPhrase) {
  // Codes with no standard phrase, 306 and 599, render as "<unknown status code>".
  const std::pair<long, std::string> cases[] = {
      {200, "200 OK"},
      {301, "301 Moved Permanently"},
      {404, "404 Not Found"},
      {418, "418 I'm a teapot"},
      {421, "421 Misdirected Request"},
      {425, "425 Too Early"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(http_status_text(code), want);
}

TEST_F(HttpsGet, FollowsTenRedirectsButNotEleven) {
  const int codes[] = {301, 302, 303, 307, 308};
  // /near/0 .. /near/9 and /far/0 .. /far/10 redirect to the next; the last answers.
  for (const auto& [prefix, hops] : {std::pair<std::string, int>{"/near/", 10}, {"/far/", 11}}) {
    for (int i = 0; i < hops; ++i) {
      // The redirect code cycles through codes by i % 5, so hop 7 answers 303. Odd hops use a
      // relative location and even hops an absolute URL.
      const std::string next = prefix + std::to_string(i + 1);
      // Absolute and relative locations alternate.
      server->set_route(prefix + std::to_string(i),
                        redirect_route(codes[i % 5], i % 2 ? next : server->url(next)));
    }
    // The end of each chain: /near/10 after ten redirects and /far/11 after eleven.
    server->set_route(prefix + std::to_string(hops), body_route("landed"));
  }

  // Ten redirects are followed, so all 11 paths, /near/0 through /near/10, are requested.
  const Fetched near = fetch(server->url("/near/0"));
  ASSERT_TRUE(near.result) << near.result.error().one_line();
  EXPECT_EQ(near.body(), "landed");
  EXPECT_EQ(requests_under("/near/"), 11u);

  const Fetched far = fetch(server->url("/far/0"));
  // The outer entry names the URL first asked for, not the hop where the limit was reached. The
  // inner entry's wording is left unchecked.
  ASSERT_EQ(far.chain().size(), 2u);
  EXPECT_EQ(far.chain()[0], "HTTP GET " + server->url("/far/0"));
  EXPECT_TRUE(far.chunks.empty());
  EXPECT_EQ(requests_under("/far/"), 11u);  // /far/11 never asked for
}

TEST_F(HttpsGet, JudgesTheStatusAtTheEndOfTheRedirects) {
  // /gone has no route, and the expectation below shows the server answers it with 404.
  server->set_route("/moved", redirect_route(302, "/gone"));

  const Fetched got = fetch(server->url("/moved"));

  // After a redirect, the error still names the starting URL /moved, not /gone.
  EXPECT_EQ(got.chain(), Chain{"HTTP 404 Not Found for " + server->url("/moved")});
}

TEST_F(HttpsGet, NeverFollowsARedirectToHttp) {
  // Same host and port as the HTTPS server, but with the http scheme.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server->port()) + "/plain";
  server->set_route("/down", redirect_route(302, plain));
  server->set_route("/plain", body_route("downgraded"));

  const Fetched got = fetch(server->url("/down"));

  ASSERT_EQ(got.chain().size(), 2u);
  EXPECT_EQ(got.chain()[0], "HTTP GET " + server->url("/down"));
  // The server recorded only /down, so the http hop produced no request on it.
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(HttpsGet, ReportsNoUsableAnswerAsTheGetFailing) {
  const RefusingPort refusing;
  // Two endpoints with no usable answer: a refused TCP connect, and a plain http URL aimed at the
  // TLS server.
  const std::string urls[] = {
      "https://127.0.0.1:" + std::to_string(refusing.port()) + "/x",
      "http://127.0.0.1:" + std::to_string(server->port()) + "/x",
  };
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    const Fetched got = fetch(url);
    ASSERT_EQ(got.chain().size(), 2u);
    EXPECT_EQ(got.chain()[0], "HTTP GET " + url);
    EXPECT_FALSE(got.chain()[1].empty());
  }
  // Neither URL left a recorded request on the fixture server.
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(HttpsGet, RejectsCertificatesThatDoNotVerify) {
  // Each name selects the certificate that the second server presents; the fixture's own server
  // stays unused here.
  for (const std::string certificate : {"wrong-host", "untrusted"}) {
    SCOPED_TRACE(certificate);
    HttpsServer other(certificate);
    other.set_route("/fw", body_route("firmware"));

    const Fetched got = fetch(other.url("/fw"));

    ASSERT_EQ(got.chain().size(), 2u);
    EXPECT_EQ(got.chain()[0], "HTTP GET " + other.url("/fw"));
    // No request was recorded, so the GET failed before any request reached the server.
    EXPECT_TRUE(other.requests().empty());
  }
}

TEST_F(HttpsGet, NeverConsultsTheHostCertificateStore) {
  HttpsServer untrusted("untrusted");
  untrusted.set_route("/fw", body_route("firmware"));
  // Points the OpenSSL environment variables at the untrusted CA. The GET still fails, so those
  // variables do not add trust roots for https_get.
  const testing::ScopedEnv host_store({{"SSL_CERT_FILE", (HttpsServer::pki_dir() / "untrusted-ca.pem").string()},
                                       {"SSL_CERT_DIR", HttpsServer::pki_dir().string()}});

  const Fetched got = fetch(untrusted.url("/fw"));

  ASSERT_EQ(got.chain().size(), 2u);
  EXPECT_EQ(got.chain()[0], "HTTP GET " + untrusted.url("/fw"));
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(HttpsGet, ReportsABrokenBodyAsReadingTheBody) {
  Route cut = body_route(std::string(256 * 1024, 'b'));
  // The server closes the connection after 100,000 of the 262,144 body bytes.
  cut.drop_after = 100000;
  server->set_route("/cut", cut);

  const Fetched got = fetch(server->url("/cut"));

  ASSERT_EQ(got.chain().size(), 2u);
  // The outer entry is "reading response body", not "HTTP GET <url>", so a mid-body failure is
  // told apart from a failed request.
  EXPECT_EQ(got.chain()[0], "reading response body");
  // Chunks that arrived before the cut may have reached the handler, but never more than the bytes
  // sent.
  EXPECT_LE(got.body().size(), 100000u);
}

TEST_F(HttpsGet, StopsAtTheHandlersErrorAndReturnsItUnchanged) {
  server->set_route("/fw", body_route(std::string(1024 * 1024, 'f')));
  int calls = 0;

  const auto result = https_get(server->url("/fw"), [&](std::string_view) -> Result<void> {
    ++calls;
    // Fails on the very first chunk of a 1 MiB body.
    return fail("write staging /x/y");
  }, kTimeout);

  ASSERT_FALSE(result);
  // The handler's error comes back as the whole chain, with no "HTTP GET" entry wrapped around it.
  EXPECT_EQ(result.error().chain(), Chain{"write staging /x/y"});
  // https_get stops at the first handler error, so the rest of the body is never delivered.
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpsGet, TimesOutWaitingForTheResponse) {
  Route slow = body_route("late");
  // The server waits 3 seconds before answering, against a client timeout of 1 second.
  slow.delay_seconds = 3;
  server->set_route("/slow", slow);

  const Fetched got = fetch(server->url("/slow"), std::chrono::seconds(1));

  ASSERT_EQ(got.chain().size(), 2u);
  EXPECT_EQ(got.chain()[0], "HTTP GET " + server->url("/slow"));
  // The inner entry is printed on failure so the actual wording can be seen.
  EXPECT_NE(got.chain()[1].find("timed out"), std::string::npos) << got.chain()[1];
  EXPECT_TRUE(got.chunks.empty());
}

TEST_F(HttpsGet, RunsOnSeveralThreadsAtOnce) {
  server->set_route("/fw", body_route(std::string(200 * 1024, 'p')));
  std::vector<Fetched> got(4);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and got is never resized, so the threads share no
  // written data. The four GETs overlap on one server.
  for (auto& slot : got) threads.emplace_back([this, out = &slot] { *out = fetch(server->url("/fw")); });
  for (auto& thread : threads) thread.join();

  for (const auto& one : got) {
    ASSERT_TRUE(one.result) << one.result.error().one_line();
    EXPECT_EQ(one.body(), std::string(200 * 1024, 'p'));
  }
}

}  // namespace
}  // namespace nuvek
