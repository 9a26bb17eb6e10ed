#include "internal/controlrecords/text.h"

#include <gtest/gtest.h>

namespace tovik::controlclient {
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
  for (const auto& c : cases) EXPECT_EQ(trim_space(c.in), c.want) << c.in;
}

TEST(TextTest, CodePoints) {
  EXPECT_EQ(code_points(""), 0u);
  EXPECT_EQ(code_points("abc"), 3u);
  EXPECT_EQ(code_points("中文\U0001F600"), 3u);
  EXPECT_EQ(code_points("\xff\xfe"), 2u);
}

TEST(TextTest, LowerHex) {
  EXPECT_TRUE(is_lower_hex("00ff", 2));
  EXPECT_FALSE(is_lower_hex("00FF", 2));
  EXPECT_FALSE(is_lower_hex("00f", 2));
  EXPECT_FALSE(is_lower_hex("0x0f", 2));
  EXPECT_FALSE(is_lower_hex("00ff ", 2));
  EXPECT_TRUE(is_lower_hex("", 0));
}

}  // namespace
}  // namespace tovik::controlclient
