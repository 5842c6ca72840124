// Test support: two independent clients of the updater's gRPC service.
//  - UpdaterClient: gRPC C++'s own client, typed (the generated stub) and raw
//    (bytes in, bytes out, any path, with or without a request message).
//  - http2_post: a plain HTTP/2 POST through libcurl (nghttp2), for what the
//    server puts on the wire: statuses, headers, trailers and frames as sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include "proto/nuvek_edge_updater.grpc.pb.h"

namespace nuvek::testing {

inline constexpr const char* kHealthPath = "/nuvek_edge_updater.NuvekEdgeUpdater/GetHealth";
inline constexpr const char* kRunUpdatePath = "/nuvek_edge_updater.NuvekEdgeUpdater/RunUpdate";

// How a call ended.
struct CallStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};

struct UpdateStreamResult {
  std::vector<nuvek_edge_updater::RunUpdateProgress> messages;
  CallStatus status;
};

struct RawResult {
  std::vector<std::string> messages;  // response messages as bytes
  CallStatus status;
};

nuvek_edge_updater::RunUpdateRequest update_request(const std::string& binary,
                                                    const std::string& confirm_token = "CONFIRM",
                                                    const std::string& base_url = "");

// Sets the call's deadline and lets it wait for a connection until then
// rather than fail at the first failed connection attempt. Every call of
// UpdaterClient does this; a test that uses stub() with its own context
// calls it too.
void prepare_call(grpc::ClientContext& context, std::chrono::milliseconds deadline = std::chrono::seconds(120));

class UpdaterClient {
 public:
  // `target`: "127.0.0.1:50054", "[::1]:6000".
  explicit UpdaterClient(const std::string& target);

  CallStatus get_health(nuvek_edge_updater::GetHealthResponse& response,
                        std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // The whole stream, until the call ends.
  UpdateStreamResult run_update(const nuvek_edge_updater::RunUpdateRequest& request,
                                std::chrono::milliseconds deadline = std::chrono::seconds(120));

  // A call to `path` that sends `request` (or, when absent, half-closes
  // without any message) and collects every response message. With `gzip`
  // the request goes out compressed ("grpc-encoding: gzip").
  RawResult raw_call(const std::string& path, const std::optional<std::string>& request, bool gzip = false,
                     std::chrono::milliseconds deadline = std::chrono::seconds(30));

  nuvek_edge_updater::NuvekEdgeUpdater::Stub& stub() { return *stub_; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<nuvek_edge_updater::NuvekEdgeUpdater::Stub> stub_;
};

// A protobuf string (length-delimited) field: tag, varint length, bytes.
std::string protobuf_string_field(int number, const std::string& value);

// The 5-byte gRPC frame header (compression flag, big-endian length) and the message.
std::string grpc_frame(const std::string& message, bool compressed_flag = false);

// One HTTP/2 exchange as the client saw it.
struct Http2Reply {
  long http_status = 0;
  // Header blocks in arrival order, each as lower-case "name: value" lines:
  // one block for a trailers-only answer, two (headers, trailers) otherwise.
  std::vector<std::vector<std::string>> header_blocks;
  std::string body;
  std::string error;  // libcurl's message when the exchange failed
  // The answer arrived whole: its last header block holds "grpc-status".
  // (A server that answers before reading the whole request may then reset
  // the stream with NO_ERROR, which libcurl reports as an error.)
  bool complete() const;
};

// POST `body` to `url` over cleartext HTTP/2 (prior knowledge), with
// "content-type: application/grpc", "te: trailers" and `headers`.
Http2Reply http2_post(const std::string& url, const std::string& body, const std::vector<std::string>& headers = {});

}  // namespace nuvek::testing
