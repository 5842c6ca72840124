// The request decoding of both calls, as the service receives them (a gRPC
// byte buffer). A decoded RunUpdateRequest carries valid UTF-8 and survives
// encoding and decoding again unchanged.
#include <cstdint>
#include <string_view>

#include "engine/text.h"
#include "fuzz/fuzz_failure.h"
#include "grpc/request_codec.h"

namespace {

using nuvek_edge_updater::GetHealthRequest;
using nuvek_edge_updater::RunUpdateRequest;

using nuvek::fuzzing::fail;

bool same(const RunUpdateRequest& a, const RunUpdateRequest& b) {
  return a.binary() == b.binary() && a.base_url() == b.base_url() && a.confirm_token() == b.confirm_token();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const grpc::ByteBuffer buffer = nuvek::to_byte_buffer(bytes);
  (void)nuvek::decode_request<GetHealthRequest>(&buffer);

  const auto request = nuvek::decode_request<RunUpdateRequest>(&buffer);
  if (!request) {
    if (request.error().ok()) fail("a refused request has status OK");
    return 0;
  }
  for (const std::string* field : {&request->binary(), &request->base_url(), &request->confirm_token()}) {
    if (!nuvek::is_valid_utf8(*field)) fail("a decoded field is not valid UTF-8");
  }
  const grpc::ByteBuffer encoded = nuvek::to_byte_buffer(nuvek::encode_message(*request));
  const auto again = nuvek::decode_request<RunUpdateRequest>(&encoded);
  if (!again) fail("an encoded request does not decode");
  if (!same(*request, *again)) fail("encoding and decoding changed the request");
  return 0;
}
