/*
 * Table tests for the text helpers: white-space trimming, lossy UTF-8 decoding and validation,
 * ASCII-only case folding, digit and hex values, percent-encoding of single bytes, and the IPv6
 * text form.
 */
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
  // Streaming the input labels a failing case, since several inputs look alike when printed.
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
    // Validity is expected exactly when lossy decoding leaves the input unchanged, so only the
    // first case must count as valid UTF-8.
    EXPECT_EQ(is_valid_utf8(in), in == want);
  }
}

TEST(Text, AsciiCaseFoldingLeavesOtherBytesAlone) {
  EXPECT_TRUE(equals_ignoring_ascii_case("All", "aLL"));
  EXPECT_FALSE(equals_ignoring_ascii_case("all", "all "));
  EXPECT_FALSE(equals_ignoring_ascii_case("\u00C4", "\u00E4"));  // non-ASCII letters do not fold
  EXPECT_TRUE(starts_with_ignoring_ascii_case("Location: /x", "location:"));
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Loc", "location:"));
  EXPECT_EQ(ascii_lowercase("Content-TYPE@[\u00C4]"), "content-type@[\u00C4]");
}

TEST(Text, DigitsAndPercentEncoding) {
  // The -1 input checks that a negative value gets -1 and is no digit. 'a' and 'F' have hex values
  // above 9, so is_ascii_digit must be false for them.
  const std::pair<int, int> digits[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'/', -1}, {-1, -1}};
  for (const auto& [c, want] : digits) {
    EXPECT_EQ(hex_digit_value(c), want) << c;
    EXPECT_EQ(is_ascii_digit(c), want >= 0 && want <= 9) << c;
  }
  std::string encoded;
  for (const unsigned char byte : {0x00, 0x1F, 0xAB, 0xFF}) append_percent_encoded(encoded, byte);
  // Each byte becomes a percent sign and two upper-case hex digits, zero-padded, appended after
  // what encoded already holds.
  EXPECT_EQ(encoded, "%00%1F%AB%FF");
}

TEST(Text, Ipv6TextCompressesTheFirstLongestZeroRun) {
  using Pieces = std::array<uint16_t, 8>;
  const std::pair<Pieces, std::string> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0x2001, 0xdb8, 0, 1, 0, 0, 0, 1}, "2001:db8:0:1::1"},    // a lone zero is written out
      {{0x2001, 0, 0, 1, 0, 0, 1, 0xABCD}, "2001::1:0:0:1:abcd"},  // the first of two equal runs
      {{0, 0, 0, 0, 0, 0xffff, 0xc000, 0x201}, "::ffff:c000:201"},  // no dotted form
  };
  // Each case gives the eight 16-bit groups in order, most significant first, with the expected
  // text.
  for (const auto& [pieces, want] : cases) EXPECT_EQ(ipv6_text(pieces), want);
}

}  // namespace
}  // namespace nuvek
