// Request decoding internals that tests check directly.
#pragma once

#include <string_view>

#include <google/protobuf/message.h>
#include <grpcpp/support/status.h>

namespace nuvek {

// Decodes `bytes` into `message`, whose fields must be singular strings,
// bools or int32s (a field of another type is skipped like an unknown one).
// Failures are INTERNAL "failed to decode Protobuf message: " and the
// reason, after "{Message}.{field}: " when the fault lies inside a field.
grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& message);

}  // namespace nuvek
