/*
 * Checks the YAML reader through its public functions: scalar typing by table, the pairs and
 * positions of one sample document, a table of texts that must be refused, and the conversion from
 * character index to byte offset. The refusals are checked only as failures, so the wording of an
 * error can change without breaking them.
 */
#include "internal/clashcompat/yaml.h"

#include <gtest/gtest.h>

namespace tovik::clashcompat {
namespace {

// The rows sit on the edges of the grammar: "0o17" is octal but "0o18" has a digit out of range,
// "1." is a float but "1e" lacks its exponent. The tagged rows show that a tag wins over the text.
TEST(ResolveScalar, CoreSchema) {
  constexpr auto kPlain = ScalarStyle::kPlain;
  const struct {
    std::string_view text;
    ScalarStyle style;
    std::optional<std::string_view> tag;
    ScalarType want;
  } cases[] = {
      {"", kPlain, {}, ScalarType::kNull},
      {"~", kPlain, {}, ScalarType::kNull},
      {"NULL", kPlain, {}, ScalarType::kNull},
      {"nULL", kPlain, {}, ScalarType::kString},
      {"False", kPlain, {}, ScalarType::kBool},
      {"TRUE", kPlain, {}, ScalarType::kBool},
      {"tRUE", kPlain, {}, ScalarType::kString},
      // YAML 1.1 words are strings in the core schema.
      {"yes", kPlain, {}, ScalarType::kString},
      {"on", kPlain, {}, ScalarType::kString},
      {"false", ScalarStyle::kSingleQuoted, {}, ScalarType::kString},
      {"null", ScalarStyle::kDoubleQuoted, {}, ScalarType::kString},
      {"-12", kPlain, {}, ScalarType::kInt},
      {"0o17", kPlain, {}, ScalarType::kInt},
      {"0o18", kPlain, {}, ScalarType::kString},
      {"0xfF", kPlain, {}, ScalarType::kInt},
      {"0x", kPlain, {}, ScalarType::kString},
      {"+", kPlain, {}, ScalarType::kString},
      {"1.5e-3", kPlain, {}, ScalarType::kFloat},
      {".5", kPlain, {}, ScalarType::kFloat},
      {"1.", kPlain, {}, ScalarType::kFloat},
      {"1e", kPlain, {}, ScalarType::kString},
      {"-.Inf", kPlain, {}, ScalarType::kFloat},
      {".NaN", kPlain, {}, ScalarType::kFloat},
      {"-.nan", kPlain, {}, ScalarType::kString},
      {"127.0.0.1", kPlain, {}, ScalarType::kString},
      {"yes", kPlain, "tag:yaml.org,2002:bool", ScalarType::kBool},
      {"1", kPlain, "tag:yaml.org,2002:str", ScalarType::kString},
      {"true", kPlain, "!", ScalarType::kString},
      {"x", kPlain, "!custom", ScalarType::kOther},
      {"x", kPlain, "tag:yaml.org,2002:binary", ScalarType::kOther},
  };
  for (const auto& c : cases) {
    // The text and tag are printed on failure, since rows share texts: "yes" appears both with and
    // without a tag.
    EXPECT_EQ(ResolveScalar(c.text, c.style, c.tag), c.want) << c.text << " " << c.tag.value_or("");
  }
}

TEST(ReadRootMapping, KeepsPositionsStylesAndTheRootPairsOnly) {
  const std::string text =
      "a: 1\n"
      "nested:\n"
      "  inner: &x [1, {b: 2}]\n"
      "  again: *x\n"
      "c: 'q'  # comment\n"
      "d: |\n"
      "  block\n";
  auto pairs = ReadRootMapping(text);
  ASSERT_TRUE(pairs) << pairs.error().Text();
  // The four are a, nested, c and d; inner and again belong to the nested mapping and are walked
  // but not returned.
  ASSERT_EQ(pairs->size(), 4u);
  EXPECT_EQ((*pairs)[1].key.text, "nested");
  EXPECT_EQ((*pairs)[1].value.kind, YamlNode::Kind::kMapping);
  const YamlPair& c = (*pairs)[2];
  EXPECT_EQ(c.value.style, ScalarStyle::kSingleQuoted);
  EXPECT_EQ(c.value.text, "q");
  // A start counts characters, so it is converted before it is compared with the byte position
  // from find. The value's start is its opening quote, although its text is only q.
  EXPECT_EQ(ByteOffsetOfCharacter(text, c.key.start), text.find("c:"));
  EXPECT_EQ(ByteOffsetOfCharacter(text, c.value.start), text.find("'q'"));
  EXPECT_EQ((*pairs)[3].value.style, ScalarStyle::kLiteral);
}

// Syntax and encoding errors come from libyaml, the rest from the walk or the document count. The
// byte order mark is a literal of its own because "\xfea" would read the a as a further hex digit.
TEST(ReadRootMapping, RefusesWhatTheEventParserLetsThrough) {
  const struct {
    std::string_view name;
    std::string_view text;
  } cases[] = {
      {"undefined alias", "a: *nowhere\n"},
      {"alias to the collection it is in", "a: &x [1, *x]\n"},
      {"duplicate root key", "a: 1\nb: 2\na: 3\n"},
      {"duplicate nested key", "a:\n  b: 1\n  b: 2\n"},
      {"duplicate flow key", "a: {b: 1, b: 2}\n"},
      {"two documents", "a: 1\n---\nb: 2\n"},
      {"no document", "# only a comment\n"},
      {"an empty document", "---\n"},
      {"root list", "- a\n"},
      {"root scalar", "a\n"},
      {"root flow mapping", "{a: 1}\n"},
      {"tagged root", "!!map\na: 1\n"},
      {"syntax error after the document", "a: 1\nb: [\n"},
      {"invalid UTF-8", "a: \xff\n"},
      {"UTF-16 byte order mark",
       "\xff\xfe"
       "a: 1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ReadRootMapping(c.text)) << c.name;
  }
  // An anchor used after its node is complete is fine, and so is a key that differs by type.
  EXPECT_TRUE(ReadRootMapping("a: &x {b: 1}\nc: *x\nd: {1: x, '1': y}\n"));
}

TEST(ByteOffsetOfCharacter, CountsCodePoints) {
  // Nine bytes in seven characters: é takes two, CR, LF and x one each, U+2028 three, y one. Index
  // 4 is therefore at 2+1+1+1 = 5 and index 5 at 5+3 = 8. An index past the end gives the size, 9.
  const std::string text = "é\r\nx\xe2\x80\xa8y";
  EXPECT_EQ(ByteOffsetOfCharacter(text, 0), 0u);
  EXPECT_EQ(ByteOffsetOfCharacter(text, 1), 2u);
  EXPECT_EQ(ByteOffsetOfCharacter(text, 4), 5u);
  EXPECT_EQ(ByteOffsetOfCharacter(text, 5), 8u);
  EXPECT_EQ(ByteOffsetOfCharacter(text, 99), text.size());
}

}  // namespace
}  // namespace tovik::clashcompat
