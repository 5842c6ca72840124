/*
 * Parses an IP socket address literal into a ListenAddress and formats one back as text. Parsing
 * is recursive descent: a Reader walks the text, and each attempt that fails puts the position
 * back, so the caller can try the next form. read_socket_address tries a dotted IPv4 address
 * first, then a bracketed IPv6 address with an optional decimal scope, and always requires ":port"
 * after it. parse_socket_address also insists that nothing follows the port. ListenAddress keeps
 * family, address, port and scope in a zeroed sockaddr_storage; to_string reads them back through
 * ipv4_text and socket_ipv6_text.
 */
#include "grpc/listen_address.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "engine/environment.h"
#include "engine/text.h"

namespace nuvek {
namespace {

// A recursive-descent reader over the address text. Every `read_*` either
// consumes what it recognised or leaves the position where it was.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }

  bool read_char(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Digits in `radix`, at most `max_digits` of them (0: any number), with a
  // value of at most `max_value`. Without `allow_zero_prefix` a number of two
  // or more digits must not start with 0.
  std::optional<uint32_t> read_number(int radix, size_t max_digits, bool allow_zero_prefix, uint32_t max_value) {
    // The value is held in 64 bits and checked after every digit, so it cannot overflow: max_value
    // is at most 0xFFFFFFFF, and one more digit in radix 16 still fits. As an octet (radix 10, 3
    // digits, max 255), "256" fails at its third digit and "007" fails on the zero prefix; in both
    // cases the position goes back to `start`.
    const size_t start = pos_;
    uint64_t value = 0;
    size_t digits = 0;
    // With max_digits 3, "2550" stops after "255" and leaves the "0" for the caller, whose next
    // expected character then fails.
    while (pos_ < text_.size() && (max_digits == 0 || digits < max_digits)) {
      const int digit = hex_digit_value(static_cast<unsigned char>(text_[pos_]));
      // A character outside the radix ends the number, so a decimal read stops before a letter and
      // a hex read stops before ':' or '.'.
      if (digit < 0 || digit >= radix) break;
      value = value * radix + digit;
      if (value > max_value) return rewind(start);
      ++digits;
      ++pos_;
    }
    if (digits == 0) return rewind(start);
    if (!allow_zero_prefix && digits > 1 && text_[start] == '0') return rewind(start);
    return static_cast<uint32_t>(value);
  }

  // Each octet is 1 to 3 decimal digits up to 255, with no leading zero. Any failure returns to
  // the first octet, so no partial address is ever consumed.
  std::optional<std::array<uint8_t, 4>> read_ipv4() {
    const size_t start = pos_;
    std::array<uint8_t, 4> octets{};
    for (size_t i = 0; i < octets.size(); ++i) {
      if (i > 0 && !read_char('.')) return rewind(start);
      const auto octet = read_number(10, 3, false, 255);
      if (!octet) return rewind(start);
      octets[i] = static_cast<uint8_t>(*octet);
    }
    return octets;
  }

  // Eight 16-bit groups; "::" stands for one or more zero groups, and the last
  // two groups may be written as an IPv4 address.
  std::optional<std::array<uint16_t, 8>> read_ipv6() {
    const size_t start = pos_;
    std::array<uint16_t, 8> head{};
    const auto [head_size, head_ended_in_ipv4] = read_groups(head.data(), 8);
    if (head_size == 8) return head;
    // An embedded IPv4 address fills the last two groups, so a head that ends in one cannot be
    // followed by "::".
    if (head_ended_in_ipv4) return rewind(start);  // IPv4 only at the very end
    // read_groups puts back a ':' that no group followed, so both colons of "::" are still here to
    // read.
    if (!read_char(':') || !read_char(':')) return rewind(start);
    std::array<uint16_t, 7> tail{};
    // Keeping tail_size at most 7 - head_size means the tail, copied right-aligned below, starts
    // after the head. The head's value-initialised zeros in between are the groups "::" stands
    // for. For "1::2": head {1}, tail limit 6, tail {2}, result 1:0:0:0:0:0:0:2.
    const size_t tail_limit = 8 - (head_size + 1);  // "::" is at least one group
    const size_t tail_size = read_groups(tail.data(), tail_limit).first;
    std::copy(tail.begin(), tail.begin() + tail_size, head.begin() + (8 - tail_size));
    return head;
  }

 private:
  std::nullopt_t rewind(size_t position) {
    pos_ = position;
    return std::nullopt;
  }

  // Reads up to `limit` colon-separated groups; returns how many and whether
  // the last two came from an embedded IPv4 address.
  std::pair<size_t, bool> read_groups(uint16_t* groups, size_t limit) {
    for (size_t i = 0; i < limit; ++i) {
      const size_t before = pos_;
      if (i + 1 < limit) {
        if (i == 0 || read_char(':')) {
          if (const auto v4 = read_ipv4()) {
            groups[i] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
            groups[i + 1] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
            return {i + 2, true};
          }
        }
        // After a failed IPv4 attempt, the position goes back before the ':' so that it can be
        // read again for a hex group.
        pos_ = before;
      }
      if (i > 0 && !read_char(':')) return {i, false};
      const auto group = read_number(16, 4, true, 0xFFFF);
      if (!group) {
        // Going back before the ':' leaves the first colon of a "::" for read_ipv6 to consume.
        pos_ = before;
        return {i, false};
      }
      groups[i] = static_cast<uint16_t>(*group);
    }
    return {limit, false};
  }

  std::string_view text_;
  size_t pos_ = 0;
};

std::optional<ListenAddress> read_socket_address(Reader& reader) {
  if (const auto v4 = reader.read_ipv4()) {
    if (!reader.read_char(':')) return std::nullopt;
    const auto port = reader.read_number(10, 0, true, 0xFFFF);
    if (!port) return std::nullopt;
    in_addr address{};
    // The octets are in text order, which is already network byte order, so they are copied as
    // they are.
    std::memcpy(&address.s_addr, v4->data(), 4);
    return ListenAddress::v4(address, static_cast<uint16_t>(*port));
  }
  if (!reader.read_char('[')) return std::nullopt;
  const auto v6 = reader.read_ipv6();
  if (!v6) return std::nullopt;
  uint32_t scope_id = 0;
  if (reader.read_char('%')) {
    // The scope is a decimal number of up to 32 bits; 0 gives the same result as writing no scope.
    const auto scope = reader.read_number(10, 0, true, 0xFFFFFFFF);
    if (!scope) return std::nullopt;
    scope_id = *scope;
  }
  if (!reader.read_char(']') || !reader.read_char(':')) return std::nullopt;
  const auto port = reader.read_number(10, 0, true, 0xFFFF);
  if (!port) return std::nullopt;
  in6_addr address{};
  for (size_t i = 0; i < 8; ++i) {
    // Each 16-bit group is split high byte first into s6_addr, which gives network byte order.
    address.s6_addr[2 * i] = static_cast<uint8_t>((*v6)[i] >> 8);
    address.s6_addr[2 * i + 1] = static_cast<uint8_t>((*v6)[i] & 0xFF);
  }
  return ListenAddress::v6(address, static_cast<uint16_t>(*port), scope_id);
}

std::string ipv4_text(const uint8_t* octets) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) out += '.';
    out += std::to_string(octets[i]);
  }
  return out;
}

std::string socket_ipv6_text(const in6_addr& address) {
  const uint8_t* b = address.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // Socket addresses follow RFC 5952 in full, so an IPv4-mapped address keeps its dotted form.
  if (std::memcmp(b, kMappedPrefix, sizeof kMappedPrefix) == 0) return "::ffff:" + ipv4_text(b + 12);
  std::array<uint16_t, 8> pieces{};
  for (size_t i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  return ipv6_text(pieces);
}

}  // namespace

ListenAddress ListenAddress::v4(const in_addr& address, uint16_t port) {
  // storage_ starts zeroed, so the bytes that sockaddr_in does not use stay zero.
  ListenAddress out;
  auto* in = reinterpret_cast<sockaddr_in*>(&out.storage_);
  in->sin_family = AF_INET;
  in->sin_addr = address;
  in->sin_port = htons(port);
  return out;
}

ListenAddress ListenAddress::v6(const in6_addr& address, uint16_t port, uint32_t scope_id) {
  ListenAddress out;
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage_);
  in6->sin6_family = AF_INET6;
  in6->sin6_addr = address;
  in6->sin6_port = htons(port);
  in6->sin6_scope_id = scope_id;
  return out;
}

uint16_t ListenAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
}

socklen_t ListenAddress::sockaddr_length() const {
  // Every family other than AF_INET gets the IPv6 length; the factories create only these two.
  return family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

std::string ListenAddress::to_string() const {
  if (family() == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&storage_);
    return ipv4_text(reinterpret_cast<const uint8_t*>(&in->sin_addr.s_addr)) + ":" + std::to_string(port());
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
  std::string out = "[" + socket_ipv6_text(in6->sin6_addr);
  // A zero scope is not printed, so "[fe80::1%0]:1" prints as "[fe80::1]:1".
  if (in6->sin6_scope_id != 0) out += "%" + std::to_string(in6->sin6_scope_id);
  return out + "]:" + std::to_string(port());
}

Result<ListenAddress> parse_socket_address(std::string_view text) {
  Reader reader(text);
  auto address = read_socket_address(reader);
  if (!address || !reader.at_end()) return fail("invalid socket address syntax");
  return *address;
}

std::string listen_address_setting() {
  return read_env_text("NUVEK_EDGE_UPDATER_GRPC_ADDR").value_or(std::string(DEFAULT_GRPC_ADDR));
}

Result<ListenAddress> listen_address_from_environment() {
  auto address = parse_socket_address(listen_address_setting());
  if (!address) {
    // Fixed text: operators read it in the journal when the service will not start.
    return std::unexpected(std::move(address.error())
                               .context("NUVEK_EDGE_UPDATER_GRPC_ADDR must be a valid host:port (e.g. 0.0.0.0:50054)"));
  }
  return address;
}

}  // namespace nuvek
