/*
 * Decodes gRPC request bytes into protobuf messages with its own wire-format reader, and encodes
 * replies with the library's serializer. decode_request first checks that a buffer is present and
 * within MAX_REQUEST_BYTES, then joins its slices. decode_message clears the message and walks its
 * tags: known singular string, bool and int32 fields are set through reflection in read_field, and
 * everything else is skipped by skip_value, with groups followed to a depth limit. The first Fault
 * stops decoding and becomes an INTERNAL status whose text is "failed to decode Protobuf message:
 * ", then "Message.field: " when a field is named, then the reason.
 */
#include "grpc/request_codec.h"
#include "grpc/request_codec_internal.h"

#include <optional>
#include <vector>

#include <google/protobuf/descriptor.h>

#include "engine/text.h"

namespace nuvek {
namespace {

using google::protobuf::FieldDescriptor;

// Protobuf's own limit on nested groups.
constexpr int kMaxGroupDepth = 100;

// The low three bits of a field key; read_tag rejects the values 6 and 7.
enum WireType : int { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

const char* wire_type_name(int type) {
  switch (type) {
    case kVarint: return "varint";
    case kFixed64: return "64-bit";
    case kLengthDelimited: return "length-delimited";
    case kStartGroup: return "start group";
    case kEndGroup: return "end group";
    case kFixed32: return "32-bit";
  }
  // Covers values outside 0 to 5, including expected_wire_type's -1.
  return "invalid";
}

// Why decoding stopped, and in which field ("RunUpdateRequest.binary"), if any.
struct Fault {
  // Left empty for faults outside a known field; decode_message then drops the "field: " prefix.
  std::string field;
  std::string reason;
};

// A forward-only cursor with no rewind. Every failed read ends the whole decode, so a partly
// advanced position is never used again.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : bytes_(bytes) {}

  bool at_end() const { return pos_ == bytes_.size(); }

  // At most ten bytes; the tenth may only carry the 64th bit.
  std::optional<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ == bytes_.size()) return std::nullopt;
      const auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      // The tenth byte is shifted by 63, so only its lowest bit fits; any larger byte, including
      // one with the continuation bit set, fails. Example: 0x96 0x01 gives 0x16 | 1 << 7 = 150.
      if (i == 9 && byte > 1) return std::nullopt;
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
  }

  std::optional<std::string_view> take(uint64_t length) {
    // Comparing against the bytes that remain, not pos_ + length, keeps a huge 64-bit length from
    // wrapping around.
    if (length > bytes_.size() - pos_) return std::nullopt;
    const std::string_view out = bytes_.substr(pos_, length);
    pos_ += length;
    return out;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

struct Tag {
  uint32_t number;
  int wire_type;
};

// The key is number << 3 | wire type; key 0x0A means field 1, length-delimited. Keys above 32 bits
// are rejected, which keeps field numbers below 2^29.
std::optional<Fault> read_tag(WireReader& in, Tag& tag) {
  const auto key = in.varint();
  if (!key) return Fault{"", "invalid varint"};
  if (*key > 0xFFFFFFFF) return Fault{"", "invalid key value: " + std::to_string(*key)};
  tag.wire_type = static_cast<int>(*key & 7);
  tag.number = static_cast<uint32_t>(*key >> 3);
  if (tag.wire_type > kFixed32) return Fault{"", "invalid wire type value: " + std::to_string(tag.wire_type)};
  if (tag.number == 0) return Fault{"", "invalid tag value: 0"};
  return std::nullopt;
}

// Skips the value of a field we do not know (or a group's content).
std::optional<Fault> skip_value(WireReader& in, const Tag& tag, int depth) {
  switch (tag.wire_type) {
    case kVarint:
      if (!in.varint()) return Fault{"", "invalid varint"};
      return std::nullopt;
    case kFixed64:
      if (!in.take(8)) return Fault{"", "buffer underflow"};
      return std::nullopt;
    case kFixed32:
      if (!in.take(4)) return Fault{"", "buffer underflow"};
      return std::nullopt;
    case kLengthDelimited: {
      const auto length = in.varint();
      if (!length) return Fault{"", "invalid varint"};
      if (!in.take(*length)) return Fault{"", "buffer underflow"};
      return std::nullopt;
    }
    case kStartGroup: {
      // depth counts nested groups; a start-group tag at depth 100 fails instead of recursing
      // further.
      if (depth >= kMaxGroupDepth) return Fault{"", "recursion limit reached"};
      while (true) {
        if (in.at_end()) return Fault{"", "buffer underflow"};
        Tag inner{};
        if (auto fault = read_tag(in, inner)) return fault;
        if (inner.wire_type == kEndGroup) {
          // Only an end-group tag with this group's own number closes it.
          if (inner.number != tag.number) return Fault{"", "unexpected end group tag"};
          return std::nullopt;
        }
        if (auto fault = skip_value(in, inner, depth + 1)) return fault;
      }
    }
    default:  // an end group without its start
      return Fault{"", "unexpected end group tag"};
  }
}

// Only string, bool and int32 are decoded; the -1 makes decode_fields skip a known field of any
// other type.
int expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_STRING: return kLengthDelimited;
    case FieldDescriptor::TYPE_BOOL:
    case FieldDescriptor::TYPE_INT32: return kVarint;
    default: return -1;
  }
}

// Reads one value of a field we know into `message`; a later occurrence
// simply overwrites an earlier one.
std::optional<Fault> read_field(WireReader& in, const Tag& tag, const FieldDescriptor& field,
                                google::protobuf::Message& message) {
  const auto in_field = [&](std::string reason) {
    return Fault{message.GetDescriptor()->name() + "." + field.name(), std::move(reason)};
  };
  const int expected = expected_wire_type(field);
  // A known field with the wrong wire type is a fault, not something to skip.
  if (tag.wire_type != expected) {
    return in_field(std::string("invalid wire type: ") + wire_type_name(tag.wire_type) + " (expected " +
                    wire_type_name(expected) + ")");
  }
  const auto* reflection = message.GetReflection();
  if (field.type() == FieldDescriptor::TYPE_STRING) {
    const auto length = in.varint();
    if (!length) return in_field("invalid varint");
    const auto value = in.take(*length);
    if (!value) return in_field("buffer underflow");
    // The bytes are checked as UTF-8 before they are stored, so a rejected string never reaches
    // the message.
    if (!is_valid_utf8(*value)) return in_field("invalid string value: data is not UTF-8 encoded");
    reflection->SetString(&message, &field, std::string(*value));
    return std::nullopt;
  }
  const auto value = in.varint();
  if (!value) return in_field("invalid varint");
  if (field.type() == FieldDescriptor::TYPE_BOOL) {
    reflection->SetBool(&message, &field, *value != 0);
  } else {
    // Keeps the low 32 bits: a negative int32 arrives sign-extended to 64 bits (-1 as
    // 0xFFFFFFFFFFFFFFFF) and becomes 0xFFFFFFFF, which is -1 again.
    reflection->SetInt32(&message, &field, static_cast<int32_t>(static_cast<uint32_t>(*value)));
  }
  return std::nullopt;
}

std::optional<Fault> decode_fields(std::string_view bytes, google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  WireReader in(bytes);
  while (!in.at_end()) {
    Tag tag{};
    if (auto fault = read_tag(in, tag)) return fault;
    const FieldDescriptor* field = descriptor->FindFieldByNumber(static_cast<int>(tag.number));
    // Unknown numbers, repeated fields and unhandled types all go to skip_value at depth 0.
    if (field != nullptr && !field->is_repeated() && expected_wire_type(*field) >= 0) {
      if (auto fault = read_field(in, tag, *field, message)) return fault;
    } else if (auto fault = skip_value(in, tag, 0)) {
      return fault;
    }
  }
  return std::nullopt;
}

std::optional<std::string> flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return std::nullopt;
  std::string out;
  // Reserving Length() bytes up front lets the slices be appended without further allocation.
  out.reserve(buffer.Length());
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

}  // namespace

grpc::Status decode_message(std::string_view bytes, google::protobuf::Message& message) {
  // Clearing first means that fields absent from the bytes hold their defaults, not values from an
  // earlier decode.
  message.Clear();
  const auto fault = decode_fields(bytes, message);
  if (!fault) return grpc::Status::OK;
  std::string text = "failed to decode Protobuf message: ";
  if (!fault->field.empty()) text += fault->field + ": ";
  text += fault->reason;
  return grpc::Status(grpc::StatusCode::INTERNAL, text);
}

template <class T>
Decoded<T> decode_request(const grpc::ByteBuffer* request) {
  if (request == nullptr || !request->Valid()) {
    return std::unexpected(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
  }
  const size_t length = request->Length();
  // The size is checked before flattening, so an oversized request is never copied.
  if (length > MAX_REQUEST_BYTES) {
    return std::unexpected(grpc::Status(grpc::StatusCode::OUT_OF_RANGE,
                                        "Error, message length too large: found " + std::to_string(length) +
                                            " bytes, the limit is: " + std::to_string(MAX_REQUEST_BYTES)));
  }
  const auto bytes = flatten(*request);
  if (!bytes) {
    return std::unexpected(
        grpc::Status(grpc::StatusCode::INTERNAL, "failed to decode Protobuf message: unreadable message buffer"));
  }
  T message;
  if (auto status = decode_message(*bytes, message); !status.ok()) return std::unexpected(std::move(status));
  return message;
}

// The template is defined only in this file, so other files can use just these two request types.
template Decoded<nuvek_edge_updater::GetHealthRequest> decode_request(const grpc::ByteBuffer*);
template Decoded<nuvek_edge_updater::RunUpdateRequest> decode_request(const grpc::ByteBuffer*);

std::string encode_message(const google::protobuf::MessageLite& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

grpc::ByteBuffer to_byte_buffer(std::string_view bytes) {
  grpc::Slice slice(bytes.data(), bytes.size());
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace nuvek
