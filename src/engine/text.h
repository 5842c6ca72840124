// Text helpers shared by the engine and both front ends: the white-space
// trimming rule, UTF-8 checks and lossy decoding for display.
#pragma once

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

}  // namespace nuvek
