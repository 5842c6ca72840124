#include "engine/url_host.h"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "engine/text.h"

namespace nuvek {
namespace {

constexpr int kEof = -1;

bool is_forbidden_host_byte(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_byte(unsigned char c) {
  return is_forbidden_host_byte(c) || c < 0x20 || c == '%' || c == 0x7F;
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// "%41" becomes the byte 0x41; a '%' not followed by two hex digits stays.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && hex_digit_value(input[i + 1]) >= 0 &&
        hex_digit_value(input[i + 2]) >= 0) {
      out += static_cast<char>(hex_digit_value(input[i + 1]) * 16 + hex_digit_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// Splits on '.', keeping empty parts ("a..b" has three).
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const size_t dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return parts;
    s.remove_prefix(dot + 1);
  }
}

// ---- IPv4 ----

// One dotted part: decimal, "0x" hexadecimal or leading-zero octal. Values are
// capped just above 2^32; anything that large fails later anyway.
std::optional<uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_digit_value(static_cast<unsigned char>(c));
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min<uint64_t>(value * radix + digit, uint64_t{1} << 33);
  }
  return value;
}

// Whether a domain's last label (ignoring one trailing dot) is a number, in
// which case the whole domain must be an IPv4 address.
bool ends_in_a_number(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); }))
    return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain) {
  auto parts = split_on_dots(domain);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address");
    numbers.push_back(*number);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last part fills the bytes the others left: 4, 3, 2 or 1 of them.
  if (numbers.back() >= (uint64_t{1} << (8 * (5 - numbers.size()))))
    return fail("invalid IPv4 address");
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// ---- IPv6 ----

using Ipv6 = std::array<uint16_t, 8>;

std::optional<Ipv6> parse_ipv6(std::string_view input) {
  Ipv6 address{};
  size_t piece_index = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  const auto at = [&](size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : kEof; };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece_index;
  }
  while (at(p) != kEof) {
    if (piece_index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0;
    size_t length = 0;
    while (length < 4 && hex_digit_value(at(p)) >= 0) {
      value = value * 16 + hex_digit_value(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      // An IPv4 address in the last two pieces: "::ffff:192.0.2.1".
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece_index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != kEof) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (!is_ascii_digit(at(p))) return std::nullopt;
        while (is_ascii_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1)
            ipv4_piece = number;
          else if (ipv4_piece == 0)
            return std::nullopt;  // no leading zeros
          else
            ipv4_piece = ipv4_piece * 10 + number;
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece_index] = static_cast<uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (at(p) == ':') {
      ++p;
      if (at(p) == kEof) return std::nullopt;
    } else if (at(p) != kEof) {
      return std::nullopt;
    }
    address[piece_index++] = static_cast<uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end.
    size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return std::nullopt;
  }
  return address;
}

// ---- Domains ----

// UTS #46 ToASCII of a non-ASCII domain: non-transitional, UseSTD3ASCIIRules
// off (no IDN2_USE_STD3_ASCII_RULES), hyphen and DNS length checks as
// libidn2 does them. Returns nullopt on failure.
std::optional<std::string> unicode_domain_to_ascii(const std::string& domain) {
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  if (rc == IDN2_DISALLOWED) {
    // In non-transitional mode libidn2 also applies IDNA2008's list of
    // disallowed code points, which refuses symbols UTS #46 keeps ("☕",
    // emoji). Transitional processing differs from non-transitional only on
    // the deviation characters ß, ς, ZWNJ and ZWJ, so without them it gives
    // the UTS #46 answer.
    constexpr std::string_view kDeviations[] = {"\u00DF", "\u03C2", "\u200C", "\u200D"};
    const bool has_deviation = std::any_of(std::begin(kDeviations), std::end(kDeviations),
                                           [&](std::string_view d) { return domain.find(d) != std::string::npos; });
    if (!has_deviation) rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_TRANSITIONAL | IDN2_NFC_INPUT);
  }
  if (rc != IDN2_OK || out == nullptr) return std::nullopt;
  std::string ascii(out);
  idn2_free(out);
  return ascii;
}

Result<std::string> parse_domain(std::string_view input) {
  const std::string domain = percent_decode(input);
  std::string ascii;
  if (is_ascii(domain)) {
    ascii = ascii_lowercase(domain);
  } else {
    // A NUL would cut the C string short; it is a forbidden code point anyway.
    if (domain.find('\0') != std::string::npos) return fail("invalid domain character");
    // Bytes that are not UTF-8 decode to U+FFFD, which IDNA refuses.
    if (!is_valid_utf8(domain)) return fail("invalid international domain name");
    auto converted = unicode_domain_to_ascii(domain);
    if (!converted || converted->empty()) return fail("invalid international domain name");
    ascii = ascii_lowercase(std::move(*converted));
  }
  for (const char c : ascii)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return fail("invalid domain character");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Hosts of non-special schemes are kept as written, controls and non-ASCII
// percent-encoded.
Result<std::string> parse_opaque_host(std::string_view input) {
  std::string out;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_forbidden_host_byte(c)) return fail("invalid domain character");
    if (c < 0x20 || c > 0x7E) {
      append_percent_encoded(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

Result<std::string> parse_url_host(std::string_view input, bool opaque) {
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return fail("invalid IPv6 address");
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail("invalid IPv6 address");
    // Hex pieces only: URL hosts keep no dotted form, even for an IPv4-mapped address.
    return "[" + ipv6_text(*address) + "]";
  }
  if (opaque) return parse_opaque_host(input);
  if (input.empty()) return fail("empty host");
  return parse_domain(input);
}

}  // namespace nuvek
