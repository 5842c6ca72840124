/*
 * Implements the text helpers over raw bytes, without locales. decode_one is the single UTF-8
 * decoder: trim_white_space walks forward with it and backward through decode_last, is_valid_utf8
 * stops at its first invalid result, and utf8_lossy copies valid sequences and writes U+FFFD for
 * each invalid maximal subpart. The ASCII helpers fold only A-Z, and ipv6_text applies the
 * zero-run compression to eight 16-bit pieces.
 */
#include "engine/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

namespace nuvek {
namespace {

constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
  return std::find(kWhiteSpace.begin(), kWhiteSpace.end(), c) != kWhiteSpace.end();
}

// The UTF-8 sequence at the start of `s`: its code point and length, or for
// an ill-formed one U+FFFD and the length of its maximal subpart (Unicode's
// rule for how many bytes one replacement character stands for).
struct Decoded {
  char32_t code_point;
  size_t length;  // bytes consumed; for an invalid sequence, the bytes to replace
  bool valid;
};

// s must not be empty: each caller passes a suffix that starts before the end of its text.
Decoded decode_one(std::string_view s) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return {lead, 1, true};
  size_t need;
  char32_t cp;
  // lo and hi bound only the second byte and are reset to 0x80..0xBF after it: E0 needs at least
  // A0 (no overlong forms), ED at most 9F (no surrogates), F0 at least 90, and F4 at most 8F
  // (nothing above U+10FFFF).
  uint8_t lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, cp = lead & 0x0F;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, cp = lead & 0x07;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    // Continuation bytes, C0, C1 and F5..FF can never start a sequence, so one byte is replaced.
    return {0xFFFD, 1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    // Length i covers the lead and the continuation bytes accepted so far: E2 82 41 gives length
    // 2, and 41 is then decoded on its own.
    if (i >= s.size()) return {0xFFFD, i, false};
    const uint8_t b = byte(i);
    if (b < lo || b > hi) return {0xFFFD, i, false};
    lo = 0x80, hi = 0xBF;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// The code point that ends at `end` (exclusive), if the bytes before it are a
// complete, valid UTF-8 sequence.
std::optional<Decoded> decode_last(std::string_view s, size_t end) {
  // A tail is accepted only when it decodes to exactly its own length, so a lone continuation byte
  // at the end yields nothing and stops the trimming.
  for (size_t length = 1; length <= 4 && length <= end; ++length) {
    const Decoded d = decode_one(s.substr(end - length, length));
    if (d.valid && d.length == length) return d;
  }
  return std::nullopt;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_one(text.substr(begin));
    if (!d.valid || !is_white_space(d.code_point)) break;
    begin += d.length;
  }
  size_t end = text.size();
  while (end > begin) {
    // Decoding within the substring from begin keeps the backward scan from reaching into the part
    // already trimmed at the front.
    const auto d = decode_last(text.substr(begin), end - begin);
    if (!d || !is_white_space(d->code_point)) break;
    end -= d->length;
  }
  return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_one(bytes.substr(i));
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += d.length;
  }
  return out;
}

std::string display_path(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // Equal lengths plus a case-blind prefix match amount to a case-blind equality.
  return a.size() == b.size() && starts_with_ignoring_ascii_case(a, b);
}

bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

bool is_ascii_digit(int c) { return c >= '0' && c <= '9'; }

int hex_digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_percent_encoded(std::string& out, unsigned char byte) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  out += '%';
  out += kUpperHex[byte >> 4];
  out += kUpperHex[byte & 0xF];
}

std::string ipv6_text(const std::array<uint16_t, 8>& pieces) {
  // The first longest run of zero pieces; a lone zero piece is written out.
  size_t run_start = 0, run_length = 0;
  // Example: pieces 2001 db8 0 0 1 0 0 0 hold a run of 2 at index 2 and a run of 3 at index 5; the
  // longer wins, giving "2001:db8:0:0:1::".
  for (size_t i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < 8 && pieces[end] == 0) ++end;
    // The strict > keeps the first of two equally long runs.
    if (end - i > run_length) run_start = i, run_length = end - i;
    i = end;
  }
  // A lone zero piece is not compressed: it prints as "0".
  if (run_length < 2) run_length = 0;

  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 8; ++i) {
    if (run_length > 0 && i == run_start) {
      out += "::";
      i += run_length - 1;
      continue;
    }
    // No colon is added at the start or right after "::"; all-zero pieces give just "::".
    if (!out.empty() && out.back() != ':') out += ':';
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int nibble = (pieces[i] >> shift) & 0xF;
      // shift == 0 forces at least one digit, so a zero piece still prints as 0.
      if (nibble != 0 || started || shift == 0) {
        out += kLowerHex[nibble];
        started = true;
      }
    }
  }
  return out;
}

}  // namespace nuvek
