/*
 * Pins the edge cases of the text rules with literal inputs, including Unicode white space and
 * malformed UTF-8.
 */
#include "internal/controlrecords/text.h"

#include <gtest/gtest.h>

namespace tovik::controlrecords {
namespace {

TEST(TextTest, TrimSpace) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\u3000a b\u3000", "a b"},
      {"\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u2009", "x"},
      // Not white space: zero-width space, BOM, invalid bytes.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      {"\xff x \xe3\x80", "\xff x \xe3\x80"},
      {" 中文 ", "中文"},
  };
  // Trimming touches the ends only: the space inside "a b" stays, and a cut-off sequence at the
  // end stops it.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

TEST(TextTest, CodePoints) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("中文\U0001F600"), 3u);
  // Each invalid byte counts as one code point.
  EXPECT_EQ(CodePoints("\xff\xfe"), 2u);
}

TEST(TextTest, LowerHex) {
  EXPECT_TRUE(IsLowerHex("00ff", 2));
  EXPECT_FALSE(IsLowerHex("00FF", 2));
  EXPECT_FALSE(IsLowerHex("00f", 2));
  EXPECT_FALSE(IsLowerHex("0x0f", 2));
  EXPECT_FALSE(IsLowerHex("00ff ", 2));
  // Zero bytes need zero digits, so empty text passes.
  EXPECT_TRUE(IsLowerHex("", 0));
}

}  // namespace
}  // namespace tovik::controlrecords
