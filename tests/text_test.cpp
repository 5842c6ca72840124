#include "engine/text.h"

#include <gtest/gtest.h>

namespace nuvek {
namespace {

TEST(Text, TrimRemovesOnlyUnicodeWhiteSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000", "x y"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not White_Space
      {"\u180ex", "\u180ex"},              // nor is the Mongolian vowel separator
      {"\xA0x\xA0", "\xA0x\xA0"},          // a stray byte is not U+00A0
      {"   ", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trim_white_space(in), want) << in;
}

TEST(Text, LossyDecodingReplacesEachBadSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok \u2026", "ok \u2026"},
      {"a\xFF" "b", "a\uFFFD" "b"},
      {"\xE2\x80", "\uFFFD"},           // truncated sequence: one replacement
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate: each byte replaced
      {"\xC0\xAF", "\uFFFD\uFFFD"},     // overlong
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8_lossy(in), want);
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

}  // namespace
}  // namespace nuvek
