#include "internal/base/format.h"

#include <gtest/gtest.h>

#include <vector>

namespace tovik::base {
namespace {

TEST(Quote, EscapesLikeTheTemplatesExpect) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xff", R"("\xff")"},
      {"中文", "\"中文\""},
      {"\u200b", R"("\u200b")"},
      {"\U000E0001", R"("\U000e0001")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Format, ListAndControlEscapes) {
  EXPECT_EQ(List(std::vector<int>{80, 443}), "[80 443]");
  EXPECT_EQ(List(std::vector<int>{}), "[]");
  EXPECT_EQ(EscapeControls("a\nb\x1b[31m"), "a\\nb\\x1b[31m");
}

TEST(Format, Utf8Validity) {
  EXPECT_TRUE(ValidUtf8("héllo 中"));
  EXPECT_FALSE(ValidUtf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(ValidUtf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(ValidUtf8("\xf4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(ValidUtf8("\xe4\xb8"));          // truncated
}

}  // namespace
}  // namespace tovik::base
