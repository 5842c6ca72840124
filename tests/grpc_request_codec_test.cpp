/*
 * Checks the request codec against hand-built protobuf wire bytes. decode_message fills a
 * RunUpdateRequest or GetHealthRequest, or returns an INTERNAL status whose message joins a fixed
 * prefix, the failing field when there is one, and the reason. decode_request wraps it for a gRPC
 * ByteBuffer: it refuses a null or empty buffer and anything over MAX_REQUEST_BYTES.
 * health_response_bytes is compared with a literal encoding and then parsed back with the
 * generated class. Length-delimited fields come from protobuf_string_field, while raw keys and
 * varints are spelled out with bytes().
 */
#include "grpc/request_codec.h"

#include <gtest/gtest.h>

#include "grpc/request_codec_internal.h"
#include "grpc/service_internal.h"
#include "support/grpc_client.h"

namespace nuvek {
namespace {

using nuvek_edge_updater::GetHealthRequest;
using nuvek_edge_updater::GetHealthResponse;
using nuvek_edge_updater::RunUpdateRequest;
using testing::protobuf_string_field;

// Builds a byte string from ints, one char per value, so keys and varints such as 0x96, 0x01 can
// be written directly; values above 127 land in char's range through the cast.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}


// Every decode failure message starts with this prefix, so the cases below list only what follows
// it.
const std::string kPrefix = "failed to decode Protobuf message: ";
const std::string kNotUtf8 = "invalid string value: data is not UTF-8 encoded";

// Each case decodes into a fresh request. An empty message leaves all three strings empty, and
// field order on the wire does not matter. A repeated field keeps its last value, even when that
// value is empty. An unknown field 6 is skipped without any UTF-8 check.
TEST(DecodeMessage, ReadsFieldsSkipsUnknownOnesAndKeepsTheLastOccurrence) {
  const struct {
    std::string wire;
    std::string binary, base_url, confirm_token;
  } cases[] = {
      {"", "", "", ""},
      {protobuf_string_field(1, "map-daemon") + protobuf_string_field(3, "CONFIRM"), "map-daemon", "", "CONFIRM"},
      {protobuf_string_field(3, "CONFIRM") + protobuf_string_field(2, "https://h/") + protobuf_string_field(1, "all"), "all", "https://h/",
       "CONFIRM"},
      {protobuf_string_field(1, "first") + protobuf_string_field(1, "second"), "second", "", ""},
      {protobuf_string_field(1, "x") + protobuf_string_field(1, ""), "", "", ""},
      // Unknown fields of every wire type, including a group, are skipped.
      {bytes({0x20, 0x96, 0x01}) + bytes({0x29, 1, 2, 3, 4, 5, 6, 7, 8}) + protobuf_string_field(6, "\xff\xfe") +
           bytes({0x3d, 1, 2, 3, 4}) + bytes({0x43, 0x08, 0x01, 0x44}) + protobuf_string_field(1, "map-prefill"),
       "map-prefill", "", ""},
      // Field numbers beyond ours, with multi-byte tags.
      {bytes({0xf8, 0xff, 0xff, 0xff, 0x0f, 0x01}) + protobuf_string_field(3, "C"), "", "", "C"},
      {protobuf_string_field(1, "\xC2\xA0map-daemon\xE2\x80\xA6"), "\xC2\xA0map-daemon\xE2\x80\xA6", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.wire));
    RunUpdateRequest request;
    const grpc::Status status = decode_message(c.wire, request);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(request.binary(), c.binary);
    EXPECT_EQ(request.base_url(), c.base_url);
    EXPECT_EQ(request.confirm_token(), c.confirm_token);
  }
}

// A failure inside a known field reads Message.field: reason, while a failure in a key or an
// unknown field carries only the reason. Worked key case: five 0x80 bytes and then 0x01 give 1 <<
// 35 = 34359738368, which is reported as invalid. A lone 0x80 ends mid-varint, 0x26 and 0x27 carry
// wire types 6 and 7, 0x02 names field 0, and 101 bytes of 0x23 open 101 nested groups.
TEST(DecodeMessage, NamesTheFieldAndTheReasonOfAFailure) {
  const std::pair<std::string, std::string> cases[] = {
      {protobuf_string_field(1, "\xff"), "RunUpdateRequest.binary: " + kNotUtf8},
      {protobuf_string_field(2, "https://\xC0\xAF"), "RunUpdateRequest.base_url: " + kNotUtf8},
      {protobuf_string_field(3, "CONFIRM\xED\xA0\x80"), "RunUpdateRequest.confirm_token: " + kNotUtf8},
      // Every occurrence is checked, not only the last.
      {protobuf_string_field(1, "\xff") + protobuf_string_field(1, "map-daemon"), "RunUpdateRequest.binary: " + kNotUtf8},
      {bytes({0x0a, 0x05, 'a'}), "RunUpdateRequest.binary: buffer underflow"},
      {bytes({0x0a, 0x80}), "RunUpdateRequest.binary: invalid varint"},
      {bytes({0x08, 0x01}), "RunUpdateRequest.binary: invalid wire type: varint (expected length-delimited)"},
      {bytes({0x1d, 1, 2, 3, 4}), "RunUpdateRequest.confirm_token: invalid wire type: 32-bit (expected length-delimited)"},
      {bytes({0x80}), "invalid varint"},
      {bytes({0x08 | 0x20, 0xff}), "invalid varint"},
      {bytes({0x20, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}), "invalid varint"},
      {bytes({0x26}), "invalid wire type value: 6"},
      {bytes({0x27}), "invalid wire type value: 7"},
      {bytes({0x02, 0x00}), "invalid tag value: 0"},
      {bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid key value: 34359738368"},
      {bytes({0x21, 1, 2, 3}), "buffer underflow"},
      {bytes({0x25, 1, 2, 3}), "buffer underflow"},
      {bytes({0x22, 0x03, 'a'}), "buffer underflow"},
      {bytes({0x23, 0x08, 0x01}), "buffer underflow"},
      {bytes({0x23, 0x34}), "unexpected end group tag"},
      {bytes({0x24}), "unexpected end group tag"},
      {std::string(101, '\x23'), "recursion limit reached"},
  };
  // Every failure maps to INTERNAL, so only the message text tells the cases apart.
  for (const auto& [wire, reason] : cases) {
    SCOPED_TRACE(::testing::PrintToString(wire));
    RunUpdateRequest request;
    const grpc::Status status = decode_message(wire, request);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(), kPrefix + reason);
  }
}

// A health request has no known fields, so field 1 with non-UTF-8 bytes, the varint and the empty
// group are all skipped. A lone key 0x08 with no varint after it still fails.
TEST(DecodeMessage, HealthRequestSkipsWhateverItCarriesButMustBeWellFormed) {
  GetHealthRequest request;
  EXPECT_TRUE(decode_message("", request).ok());
  EXPECT_TRUE(decode_message(protobuf_string_field(1, "\xff") + bytes({0x10, 0x01, 0x1b, 0x1c}), request).ok());
  const grpc::Status bad = decode_message(bytes({0x08}), request);
  EXPECT_EQ(bad.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(bad.error_message(), kPrefix + "invalid varint");
}

TEST(DecodeRequest, RefusesAMissingMessage) {
  // Null and an empty buffer must give the same status and message.
  const grpc::ByteBuffer empty;  // what gRPC hands over when the stream ended first
  for (const grpc::ByteBuffer* request : {static_cast<const grpc::ByteBuffer*>(nullptr), &empty}) {
    const auto decoded = decode_request<RunUpdateRequest>(request);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_EQ(decoded.error().error_message(), "Missing request message.");
  }
}

TEST(DecodeRequest, AcceptsFourMebibytesAndRefusesOneByteMore) {
  // An unknown field padded to exactly the size.
  const auto padded = [](size_t size) {
    // The length is written as a four-byte varint, with the continuation bit set on the first
    // three seven-bit groups. One key byte 0x7a (field 15, length-delimited), four length bytes
    // and the payload then total exactly size. For 4194304 the payload is 4194299 bytes.
    const size_t payload = size - 1 - 4;  // tag, four-byte length
    std::string wire = bytes({0x7a, static_cast<int>((payload & 0x7F) | 0x80),
                              static_cast<int>(((payload >> 7) & 0x7F) | 0x80),
                              static_cast<int>(((payload >> 14) & 0x7F) | 0x80), static_cast<int>(payload >> 21)});
    wire += std::string(payload, 'x');
    return wire;
  };
  const std::string limit = padded(MAX_REQUEST_BYTES);
  ASSERT_EQ(limit.size(), 4'194'304u);
  const grpc::ByteBuffer at_limit = to_byte_buffer(limit);
  EXPECT_TRUE(decode_request<GetHealthRequest>(&at_limit).has_value());

  // One byte more gives OUT_OF_RANGE, and the message names both the found size and the limit.
  const grpc::ByteBuffer over = to_byte_buffer(padded(MAX_REQUEST_BYTES + 1));
  const auto refused = decode_request<GetHealthRequest>(&over);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().error_code(), grpc::StatusCode::OUT_OF_RANGE);
  EXPECT_EQ(refused.error().error_message(),
            "Error, message length too large: found 4194305 bytes, the limit is: 4194304");
}

TEST(DecodeRequest, ReadsAMessageSpreadOverSeveralSlices) {
  const std::string wire = protobuf_string_field(1, "map-daemon") + protobuf_string_field(3, "CONFIRM");
  // Splitting after the fifth byte puts the slice boundary inside the first field, so decoding
  // must join the slices rather than read only the first one.
  const grpc::Slice slices[] = {grpc::Slice(wire.substr(0, 5)), grpc::Slice(wire.substr(5))};
  const grpc::ByteBuffer buffer(slices, 2);
  const auto decoded = decode_request<RunUpdateRequest>(&buffer);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->binary(), "map-daemon");
  EXPECT_EQ(decoded->confirm_token(), "CONFIRM");
}

TEST(HealthResponse, EncodesToTheSame34Bytes) {
  // 34 bytes: key 0x08 with value 1 for ok, key 0x12 with length 0x17 (23) for the 23-character
  // service name, then key 0x1a with length 5 for the version; 4 + 23 + 2 + 5 = 34.
  const std::string want = std::string("\x08\x01\x12\x17", 4) + "nuvek-edge-updater gRPC" + "\x1a\x05" + "0.1.0";
  EXPECT_EQ(health_response_bytes(), want);
  EXPECT_EQ(want.size(), 34u);
  GetHealthResponse parsed;
  ASSERT_TRUE(parsed.ParseFromString(want));
  EXPECT_TRUE(parsed.ok());
}

}  // namespace
}  // namespace nuvek
