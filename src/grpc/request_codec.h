// The wire codec of both calls, done by us rather than by gRPC so that every
// malformed request gets its own status and message: the size limit, the
// protobuf decoding of the request (unknown fields skipped, the last
// occurrence of a field winning, strings checked for UTF-8 field by field),
// and the encoding of responses.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>

#include "proto/nuvek_edge_updater.pb.h"

namespace nuvek {

// The largest request message accepted: 4 MiB.
inline constexpr size_t MAX_REQUEST_BYTES = 4 * 1024 * 1024;

template <class T>
using Decoded = std::expected<T, grpc::Status>;

// The request of one call as it arrived (`request` may be null or invalid
// when the stream ended without a message):
//   no message                 INTERNAL "Missing request message."
//   more than MAX_REQUEST_BYTES OUT_OF_RANGE "Error, message length too large:
//                              found {n} bytes, the limit is: 4194304"
//   undecodable                INTERNAL "failed to decode Protobuf message: " and
//                              the reason, after "{Message}.{field}: " when
//                              the fault lies inside a field
template <class T>
Decoded<T> decode_request(const grpc::ByteBuffer* request);

extern template Decoded<nuvek_edge_updater::GetHealthRequest> decode_request(const grpc::ByteBuffer*);
extern template Decoded<nuvek_edge_updater::RunUpdateRequest> decode_request(const grpc::ByteBuffer*);

// The message's protobuf encoding: fields in number order, defaults left out.
std::string encode_message(const google::protobuf::MessageLite& message);
grpc::ByteBuffer to_byte_buffer(std::string_view bytes);

}  // namespace nuvek
