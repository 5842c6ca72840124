// Text helpers shared by the engine and both front ends: the white-space
// trimming rule, UTF-8 checks and lossy decoding for display, ASCII case
// folding, decimal and hex digits, and the text form of an IPv6 address.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace nuvek {

// Removes leading and trailing characters with the Unicode White_Space
// property (tab, LF, VT, FF, CR, space, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Bytes that are not valid UTF-8 are
// never trimmed.
std::string_view trim_white_space(std::string_view text);

bool is_valid_utf8(std::string_view bytes);

// Decodes `bytes` as UTF-8, each invalid sequence becoming U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// A path as message text: its bytes decoded with `utf8_lossy`.
std::string display_path(const std::filesystem::path& path);

// ASCII case folding: only A-Z and a-z are related; every other byte,
// non-ASCII included, matches only itself.
char ascii_lower(char c);
std::string ascii_lowercase(std::string_view text);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix);

// Whether `c` is 0-9; any other value (EOF too) is not.
bool is_ascii_digit(int c);

// 0-15 for an ASCII hex digit of either case, -1 for anything else (EOF too).
int hex_digit_value(int c);

// Appends `byte` as "%XX" with upper-case hex digits.
void append_percent_encoded(std::string& out, unsigned char byte);

// Eight 16-bit pieces as lower-case hex without leading zeros, the first
// longest run of two or more zero pieces written as "::" (RFC 5952 section 4,
// without its IPv4 forms).
std::string ipv6_text(const std::array<uint16_t, 8>& pieces);

}  // namespace nuvek
