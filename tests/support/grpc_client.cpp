/*
 * Gives tests two ways to talk to the updater's gRPC service through gRPC C++, and one way that
 * goes around gRPC entirely. UpdaterClient owns one channel: its typed calls go through the
 * generated stub, while raw_call drives a generic call step by step on a private completion queue
 * and returns the response messages as bytes. protobuf_string_field builds message bytes by hand,
 * and grpc_frame wraps them in gRPC's length-prefixed frame for http2_post. http2_post sends one
 * body with libcurl and sorts the reply's header lines into blocks through the collect_*
 * callbacks, so a test sees statuses and trailers exactly as they arrived.
 */
#include "support/grpc_client.h"

#include <algorithm>
#include <stdexcept>

#include <curl/curl.h>
#include <grpc/compression.h>
#include <grpc/grpc.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "engine/text.h"

namespace nuvek::testing {

using nuvek_edge_updater::GetHealthResponse;
using nuvek_edge_updater::RunUpdateProgress;
using nuvek_edge_updater::RunUpdateRequest;
namespace {

CallStatus status_of(const grpc::Status& status) { return {status.error_code(), status.error_message()}; }

// Joins the buffer's slices in order into one byte string; a failed Dump throws rather than
// returning partial bytes.
std::string bytes_of(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) throw std::runtime_error("unreadable response buffer");
  std::string out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

// This Slice constructor copies the bytes, so the returned buffer does not depend on `bytes`
// staying alive.
grpc::ByteBuffer buffer_of(const std::string& bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// Every call waits for a connection until its deadline instead of failing at
// the first refused attempt. gRPC 1.51's client reads connect()'s errno only
// after other calls; one of them (abseil's one-time CPU frequency probe, which
// opens a file that most kernels do not provide) can leave ENOENT there,
// and that attempt then fails with "No such file or directory" although the
// server is listening. Waiting lets the next attempt connect.
void prepare_call(grpc::ClientContext& context, std::chrono::milliseconds deadline) {
  context.set_deadline(std::chrono::system_clock::now() + deadline);
  context.set_wait_for_ready(true);
}

RunUpdateRequest update_request(const std::string& binary, const std::string& confirm_token,
                                const std::string& base_url) {
  RunUpdateRequest request;
  request.set_binary(binary);
  request.set_confirm_token(confirm_token);
  request.set_base_url(base_url);
  return request;
}

UpdaterClient::UpdaterClient(const std::string& target) {
  grpc::ChannelArguments args;
  // Every test gets its own connection.
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  // A failed connection attempt is tried again soon (see `prepare_call`).
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 500);
  // Insecure credentials mean plaintext HTTP/2; the stub and every raw_call share this one channel
  // and therefore its connection.
  channel_ = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  stub_ = nuvek_edge_updater::NuvekEdgeUpdater::NewStub(channel_);
}

CallStatus UpdaterClient::get_health(GetHealthResponse& response, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  prepare_call(context, deadline);
  return status_of(stub_->GetHealth(&context, nuvek_edge_updater::GetHealthRequest(), &response));
}

UpdateStreamResult UpdaterClient::run_update(const RunUpdateRequest& request, std::chrono::milliseconds deadline) {
  grpc::ClientContext context;
  prepare_call(context, deadline);
  auto reader = stub_->RunUpdate(&context, request);
  UpdateStreamResult result;
  // Read returns false once the stream has ended or the call failed, and only then may Finish be
  // called for the status; messages received before a failure are still returned.
  for (RunUpdateProgress message; reader->Read(&message);) result.messages.push_back(message);
  result.status = status_of(reader->Finish());
  return result;
}

RawResult UpdaterClient::raw_call(const std::string& path, const std::optional<std::string>& request, bool gzip,
                                  std::chrono::milliseconds deadline) {
  // The generic stub sends to whatever path it is given, even one the service does not define, and
  // leaves serialization to the caller.
  grpc::GenericStub stub(channel_);
  grpc::CompletionQueue queue;
  grpc::ClientContext context;
  prepare_call(context, deadline);
  if (gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  // One operation at a time, so the next completion is always the one started.
  const auto complete = [&queue] {
    void* tag;
    bool ok = false;
    if (!queue.Next(&tag, &ok)) throw std::runtime_error("completion queue shut down");
    return ok;
  };
  // One tag serves every operation because `complete` only waits for the next event and never
  // checks which tag it carries.
  void* const tag = reinterpret_cast<void*>(1);

  auto call = stub.PrepareCall(&context, path, &queue);
  call->StartCall(tag);
  complete();
  // Declared outside the branch so the buffer stays alive until the write completes below.
  grpc::ByteBuffer outgoing;
  if (request) {
    outgoing = buffer_of(*request);
    call->WriteLast(outgoing, grpc::WriteOptions(), tag);
  } else {
    // Without a request the client half-closes at once, so the server sees a call with zero
    // messages.
    call->WritesDone(tag);
  }
  complete();
  RawResult result;
  while (true) {
    grpc::ByteBuffer incoming;
    call->Read(&incoming, tag);
    // ok is false once no more messages will come; `incoming` then holds nothing and the loop
    // ends.
    if (!complete()) break;
    result.messages.push_back(bytes_of(incoming));
  }
  grpc::Status status;
  call->Finish(&status, tag);
  complete();
  result.status = status_of(status);
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  queue.Shutdown();
  void* ignored_tag;
  bool ignored_ok;
  while (queue.Next(&ignored_tag, &ignored_ok)) {
  }
  return result;
}

std::string protobuf_string_field(int number, const std::string& value) {
  // Tag byte: the field number shifted left three bits, with wire type 2; field 1 gives 0x0A.
  std::string out(1, static_cast<char>(number << 3 | 2));
  size_t length = value.size();
  // Varint length, seven bits per byte with the low bits first and the high bit set on every byte
  // but the last: 300 gives 0xAC then 0x02.
  while (length >= 0x80) {
    out += static_cast<char>((length & 0x7F) | 0x80);
    length >>= 7;
  }
  out += static_cast<char>(length);
  return out + value;
}

std::string grpc_frame(const std::string& message, bool compressed_flag) {
  const auto length = static_cast<uint32_t>(message.size());
  std::string frame;
  frame += static_cast<char>(compressed_flag ? 1 : 0);
  // Length in big-endian order: a 300-byte message gives 00 00 01 2C after the flag byte.
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((length >> shift) & 0xFF);
  return frame + message;
}

namespace {

size_t collect_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Http2Reply*>(user)->body.append(data, size * count);
  // Returning the full count tells libcurl every byte was taken; returning less would abort the
  // transfer.
  return size * count;
}

// libcurl calls this once per header line, including the status line, the blank line that ends
// each block, and the trailer lines.
size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto* reply = static_cast<Http2Reply*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Trace of a normal answer: "HTTP/2 200" opens block 0 and its headers fill it, the blank line
  // opens block 1 and the trailers fill it, and a final blank line opens an empty block 2 that
  // http2_post drops.
  if (line.rfind("HTTP/", 0) == 0) {
    reply->header_blocks.emplace_back();
  } else if (line.empty()) {
    reply->header_blocks.emplace_back();  // whatever comes next is a new block
  } else {
    if (reply->header_blocks.empty()) reply->header_blocks.emplace_back();
    const size_t colon = line.find(':');
    // Only the name, up to the first colon, goes through ascii_lower, so values keep their case; a
    // line without a colon is transformed whole.
    std::transform(line.begin(), line.begin() + (colon == std::string::npos ? line.size() : colon), line.begin(),
                   ascii_lower);
    reply->header_blocks.back().push_back(line);
  }
  return size * count;
}

}  // namespace

bool Http2Reply::complete() const {
  if (header_blocks.empty()) return false;
  // Looks only at the last block, so a grpc-status line in the first block of a two-block answer
  // does not count.
  return std::any_of(header_blocks.back().begin(), header_blocks.back().end(),
                     [](const std::string& line) { return line.rfind("grpc-status: ", 0) == 0; });
}

Http2Reply http2_post(const std::string& url, const std::string& body, const std::vector<std::string>& headers) {
  Http2Reply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) throw std::runtime_error("curl_easy_init");
  curl_slist* list = curl_slist_append(nullptr, "content-type: application/grpc");
  list = curl_slist_append(list, "te: trailers");
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl reads the body through this pointer during perform without copying it, so `body` must
  // stay alive until then, which the reference parameter ensures.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  // The whole exchange is limited to 60 seconds, and NOSIGNAL keeps libcurl from using signals to
  // enforce its timeouts.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  const CURLcode code = curl_easy_perform(curl);
  // A failed exchange still returns whatever status, headers and body arrived before the failure;
  // `error` only adds libcurl's message.
  if (code != CURLE_OK) reply.error = curl_easy_strerror(code);
  // http_status is a long, as CURLINFO_RESPONSE_CODE requires.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.http_status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  // Drop the empty block opened by the final blank line.
  std::erase_if(reply.header_blocks, [](const auto& block) { return block.empty(); });
  return reply;
}

}  // namespace nuvek::testing
