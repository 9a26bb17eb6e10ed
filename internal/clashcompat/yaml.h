// A reader of one YAML document on libyaml's event parser, which keeps what its loader drops: the
// position, tag, style and anchor of every node. It walks the whole document and refuses what the
// event parser lets through (an alias to an anchor not yet complete, a key given twice in one
// mapping), but hands back only the pairs of the root mapping, which is all the settings editor
// looks at. Scalars are typed by a YAML 1.2 core-schema resolver of our own, so that `yes` and
// `'false'` are strings and `False` a boolean.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::clashcompat {

enum class ScalarType { kNull, kBool, kInt, kFloat, kString, kOther };

enum class ScalarStyle { kPlain, kSingleQuoted, kDoubleQuoted, kLiteral, kFolded };

// The core-schema type of a scalar: a plain scalar without a tag by its text (null, true/false in
// three spellings, integers, floats, otherwise a string); any other style, or the tag "!", is a
// string; "!!null", "!!bool", "!!int", "!!float" and "!!str" are those types, and any other tag
// kOther. `tag` is libyaml's expanded tag, absent when the node has none.
ScalarType ResolveScalar(std::string_view text, ScalarStyle style,
                         std::optional<std::string_view> tag);

// The Boolean of a scalar resolved as kBool: "true", "True", "TRUE", "false", "False", "FALSE";
// nothing for any other text.
std::optional<bool> DecodeBool(std::string_view text);

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping, kAlias };
  Kind kind = Kind::kScalar;
  // For scalars: the text as read (escapes and quotes resolved), its style and its type.
  std::string text;
  ScalarStyle style = ScalarStyle::kPlain;
  ScalarType type = ScalarType::kNull;
  bool has_anchor = false;
  bool has_tag = false;
  // For an alias: the scalar its anchor names, shared rather than copied so that aliases never
  // multiply the document; null when the anchor names a collection.
  std::shared_ptr<const YamlNode> target;
  // Where the node starts, counted in characters (code points, as libyaml counts them) from the
  // start of the input. libyaml's own line numbers are not used: it breaks lines at a lone CR, NEL,
  // U+2028 and U+2029 as well as at LF.
  std::size_t start = 0;
};

struct YamlPair {
  YamlNode key;
  YamlNode value;
};

// The pairs of the root mapping of the only document in `text` (UTF-8), in file order. Fails
// ("yaml: ...") when the text does not read, holds no document or more than one, the root is not
// a mapping in block style without a tag, or anything in it repeats a key or names an undefined
// anchor.
base::Result<std::vector<YamlPair>> ReadRootMapping(std::string_view text);

// The byte offset in UTF-8 `text` of the character at `index` (libyaml's count), or the size of
// the text when it has no more characters.
std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t index);

}  // namespace tovik::clashcompat
