// Test support: a real HTTPS server on 127.0.0.1 (a Python process using the
// test PKI) whose answers each test chooses, and which records every request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace nuvek::testing {

// How the server answers one path.
struct Route {
  int status = 200;
  std::map<std::string, std::string> headers;  // extra response headers, e.g. Location
  // When set, sent instead of the status line and headers (with the blank
  // line that ends them), however malformed; the body follows as usual.
  std::optional<std::string> raw_head;
  std::string body;                            // sent as is, unless `elf_size` is set
  // When set, the body is generated on the fly: the ELF signature followed by
  // a repeating pattern, `elf_size` bytes in all (never held in memory).
  std::optional<uint64_t> elf_size;
  // When set, the connection is closed after this many body bytes although
  // Content-Length announced the whole body.
  std::optional<uint64_t> drop_after;
  // How that close happens: "tcp" (no TLS close), "tls_close" (a TLS
  // close_notify alert first) or "tls_alert" (a fatal TLS alert record).
  std::string cut = "tcp";
  // When set, the server sends this many body bytes and then nothing more
  // until the client goes away (a transfer that hangs half-way).
  std::optional<uint64_t> stall_after;
  // When positive, the body trickles: the first four bytes, then one byte
  // every this many seconds.
  double trickle_seconds = 0;
  // Seconds to wait before sending the status line.
  double delay_seconds = 0;
  // When set ("user:password"), a request without these basic-auth
  // credentials is answered 401 Unauthorized instead.
  std::optional<std::string> basic_auth;
};

// One request as the server saw it.
struct RecordedRequest {
  std::string method;
  std::string path;  // request target as sent, e.g. "/Nuvek/map-daemon-latest.firmware"
  std::map<std::string, std::string> headers;  // names in lower case
};

class HttpsServer {
 public:
  // `certificate`: "server" (trusted, localhost/127.0.0.1/::1), "wrong-host"
  // (trusted CA, other name) or "untrusted" (CA that is not compiled in).
  explicit HttpsServer(const std::string& certificate = "server");
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  uint16_t port() const { return port_; }
  // "https://127.0.0.1:{port}" + path, e.g. url("/Nuvek/").
  std::string url(const std::string& path) const;

  // Sets (or replaces) the answer for `path`; unknown paths get 404.
  void set_route(const std::string& path, const Route& route);
  // Every request received so far, in order.
  std::vector<RecordedRequest> requests() const;

  // The test PKI folder (ca.pem, server.pem, ...), or empty when this test
  // build has no test CA compiled in.
  static std::filesystem::path pki_dir();

 private:
  TempDir state_;
  int pid_ = -1;
  uint16_t port_ = 0;
};

// The smallest body that passes the ELF check, plus some payload.
std::string elf_body(const std::string& payload = "payload");

}  // namespace nuvek::testing
