/*
 * Turns libyaml's events into the pairs of the root mapping. ReadRootMapping pulls events one at a
 * time from EventParser and hands those inside the document to Walker, which keeps a stack of open
 * collections and a table of finished anchors. A node is placed when it starts and completed when
 * it ends, and the turn from key to value hangs on that order. The first failure ends the walk
 * with an error and no pairs. The scalar predicates at the top serve ResolveScalar, which Walker
 * calls for each scalar.
 */
#include "internal/clashcompat/yaml.h"

#include <yaml.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "internal/base/utf8.h"

namespace tovik::clashcompat {
namespace {

constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// [0-9]+ at `pos`, moving past it; false when no digit stands there.
bool Digits(std::string_view text, std::size_t& pos) {
  const std::size_t from = pos;
  while (pos < text.size() && IsDigit(text[pos])) ++pos;
  return pos > from;
}

bool OneOf(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::ranges::find(words, text) != words.end();
}

std::string_view WithoutSign(std::string_view text) {
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) text.remove_prefix(1);
  return text;
}

// A sign is accepted only before decimal digits: "-12" passes, while "-0x1" misses the prefix
// tests and then fails at the 'x'.
bool IsCoreInt(std::string_view text) {
  auto all = [](std::string_view digits, auto&& is_digit) {
    // all_of is true for an empty range, so without the first test a bare "0x" or "+" would count
    // as an integer.
    return !digits.empty() && std::ranges::all_of(digits, is_digit);
  };
  if (text.starts_with("0o")) {
    return all(text.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  }
  if (text.starts_with("0x")) {
    // isxdigit is undefined for negative values, which a plain char can hold for non-ASCII bytes.
    return all(text.substr(2), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return all(WithoutSign(text), IsDigit);
}

bool IsCoreFloat(std::string_view text) {
  // Tested before the sign is dropped, so "-.nan" is not a float although "-.inf" is.
  if (OneOf(text, {".nan", ".NaN", ".NAN"})) return true;
  const std::string_view unsigned_text = WithoutSign(text);
  if (OneOf(unsigned_text, {".inf", ".Inf", ".INF"})) return true;
  std::size_t pos = 0;
  const std::string_view t = unsigned_text;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    if (!Digits(t, pos)) return false;
  } else {
    if (!Digits(t, pos)) return false;
    if (pos < t.size() && t[pos] == '.') {
      ++pos;
      // The result is ignored on purpose: digits after the point are optional once some stand
      // before it, so "1." passes, while "." alone fails above.
      Digits(t, pos);
    }
  }
  if (pos < t.size() && (t[pos] == 'e' || t[pos] == 'E')) {
    ++pos;
    if (pos < t.size() && (t[pos] == '-' || t[pos] == '+')) ++pos;
    if (!Digits(t, pos)) return false;
  }
  return pos == t.size();
}

// The tag alone decides and the text is not looked at: "yes" tagged as a bool is kBool, though
// DecodeBool has no value for it.
ScalarType ByTag(std::string_view tag) {
  static constexpr std::array<std::pair<std::string_view, ScalarType>, 5> kTags{{
      {"null", ScalarType::kNull},
      {"bool", ScalarType::kBool},
      {"int", ScalarType::kInt},
      {"float", ScalarType::kFloat},
      {"str", ScalarType::kString},
  }};
  if (tag == "!") return ScalarType::kString;
  if (!tag.starts_with(kTagPrefix)) return ScalarType::kOther;
  tag.remove_prefix(kTagPrefix.size());
  for (const auto& [name, type] : kTags) {
    if (tag == name) return type;
  }
  return ScalarType::kOther;
}

ScalarStyle StyleOf(yaml_scalar_style_t style) {
  switch (style) {
    case YAML_SINGLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kSingleQuoted;
    case YAML_DOUBLE_QUOTED_SCALAR_STYLE:
      return ScalarStyle::kDoubleQuoted;
    case YAML_LITERAL_SCALAR_STYLE:
      return ScalarStyle::kLiteral;
    case YAML_FOLDED_SCALAR_STYLE:
      return ScalarStyle::kFolded;
    default:
      return ScalarStyle::kPlain;
  }
}

// The view borrows libyaml's memory, which the next call of EventParser::Next releases, so
// anything kept longer has to be copied.
std::optional<std::string_view> Text(const yaml_char_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text));
}

base::Error Fail(std::string_view what) { return base::Error(fmt::format("yaml: {}", what)); }

// libyaml's parser and its current event, released on every path.
class EventParser {
 public:
  // The parser keeps a pointer into `text`, which must outlive it.
  explicit EventParser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
    // Fixing the encoding turns off libyaml's detection, so input that opens with a UTF-16 byte
    // order mark fails as invalid UTF-8 rather than being converted.
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventParser() {
    if (has_event_) yaml_event_delete(&event_);
    yaml_parser_delete(&parser_);
  }
  // A copy would release the same libyaml memory a second time.
  EventParser(const EventParser&) = delete;
  EventParser& operator=(const EventParser&) = delete;

  // The returned event lives in this object and is valid only until the next call. After a failure
  // has_event_ is false, so nothing is deleted twice.
  base::Result<const yaml_event_t*> Next() {
    if (has_event_) yaml_event_delete(&event_);
    has_event_ = yaml_parser_parse(&parser_, &event_) != 0;
    if (!has_event_) {
      return std::unexpected(Fail(parser_.problem != nullptr ? parser_.problem : "unreadable"));
    }
    return &event_;
  }

 private:
  yaml_parser_t parser_{};
  yaml_event_t event_{};
  bool has_event_ = false;
};

// One open collection while the document is walked.
struct Frame {
  bool mapping = false;
  // Only meaningful in a mapping: true while the next node is a key, flipped each time a child is
  // complete.
  bool expect_key = true;
  std::string anchor;
  // The type is part of the key, so 1 and '1' can stand in the same mapping.
  std::set<std::pair<ScalarType, std::string>> keys;
};

class Walker {
 public:
  // Handles one event inside the root node; done() tells when the root mapping has ended.
  base::Status Handle(const yaml_event_t& event) {
    switch (event.type) {
      case YAML_SCALAR_EVENT:
        return Scalar(event);
      case YAML_ALIAS_EVENT:
        return Alias(event);
      case YAML_MAPPING_START_EVENT:
        return Open(event, true, event.data.mapping_start.anchor, event.data.mapping_start.tag);
      case YAML_SEQUENCE_START_EVENT:
        return Open(event, false, event.data.sequence_start.anchor, event.data.sequence_start.tag);
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        return Close();
      default:
        return std::unexpected(Fail("unexpected event"));
    }
  }
  // An empty stack alone would also be true before the root has begun.
  bool Done() const { return started_ && frames_.empty(); }
  std::vector<YamlPair> TakePairs() { return std::move(pairs_); }

 private:
  base::Status Scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    YamlNode node{
        .kind = YamlNode::Kind::kScalar,
        .text = std::string(reinterpret_cast<const char*>(s.value), s.length),
        .style = StyleOf(s.style),
        .has_anchor = s.anchor != nullptr,
        .has_tag = s.tag != nullptr,
        .start = event.start_mark.index,
    };
    node.type = ResolveScalar(node.text, node.style, Text(s.tag));
    if (s.anchor != nullptr) {
      // The node is copied here before it is moved below. A later node with the same anchor name
      // replaces the entry, so an alias gets the latest one before it.
      anchors_.insert_or_assign(std::string(*Text(s.anchor)),
                                std::make_shared<const YamlNode>(node));
    }
    return Leaf(std::move(node));
  }

  base::Status Alias(const yaml_event_t& event) {
    const auto anchor = anchors_.find(*Text(event.data.alias.anchor));
    if (anchor == anchors_.end()) return std::unexpected(Fail("undefined alias"));
    return Leaf({.kind = YamlNode::Kind::kAlias,
                 .target = anchor->second,
                 .start = event.start_mark.index});
  }

  base::Status Open(const yaml_event_t& event, bool mapping, const yaml_char_t* anchor,
                    const yaml_char_t* tag) {
    YamlNode node{.kind = mapping ? YamlNode::Kind::kMapping : YamlNode::Kind::kSequence,
                  .has_anchor = anchor != nullptr,
                  .has_tag = tag != nullptr,
                  .start = event.start_mark.index};
    if (!started_) {
      started_ = true;
      // `!mapping` must come first: mapping_start is the valid member of the event's union only
      // for a mapping.
      if (!mapping || tag != nullptr ||
          event.data.mapping_start.style != YAML_BLOCK_MAPPING_STYLE) {
        return std::unexpected(Fail("the root is not a plain block mapping"));
      }
    } else if (auto placed = Place(node); !placed) {
      return placed;
    }
    // Pushed after Place, which must still see the enclosing collection on top. The root skips
    // Place because nothing encloses it.
    frames_.push_back({.mapping = mapping, .anchor = anchor ? std::string(*Text(anchor)) : ""});
    return {};
  }

  base::Status Close() {
    if (!frames_.back().anchor.empty()) {
      // Registered only now, so in `&x [1, *x]` the alias finds no entry yet. The null target
      // marks a collection.
      anchors_.insert_or_assign(std::move(frames_.back().anchor), nullptr);
    }
    frames_.pop_back();
    if (!frames_.empty()) Completed();
    return {};
  }

  base::Status Leaf(YamlNode node) {
    // Place reads the top of the stack, which is empty until a root collection has opened.
    if (!started_) return std::unexpected(Fail("the root is not a mapping"));
    if (auto placed = Place(node); !placed) return placed;
    Completed();
    return {};
  }

  // Records a node that starts in the innermost collection: a key is checked against the keys
  // before it, and the pairs of the root mapping are kept.
  base::Status Place(const YamlNode& node) {
    Frame& frame = frames_.back();
    const bool root = frames_.size() == 1;
    if (frame.mapping && frame.expect_key) {
      if (node.kind == YamlNode::Kind::kScalar &&
          !frame.keys.emplace(node.type, node.text).second) {
        return std::unexpected(Fail("duplicate key"));
      }
      // For `a: 1` the key waits here until 1 is placed and the pair is pushed. A collection as
      // value is pushed when it opens, without its contents; nodes deeper than the root are
      // checked but not kept.
      if (root) pending_key_ = node;
    } else if (frame.mapping && root) {
      pairs_.push_back({.key = std::move(pending_key_), .value = node});
    }
    return {};
  }

  // A node in the innermost collection is complete: a mapping now waits for the other half.
  void Completed() {
    Frame& frame = frames_.back();
    if (frame.mapping) frame.expect_key = !frame.expect_key;
  }

  bool started_ = false;
  std::vector<Frame> frames_;
  std::map<std::string, std::shared_ptr<const YamlNode>, std::less<>> anchors_;
  YamlNode pending_key_;
  std::vector<YamlPair> pairs_;
};

}  // namespace

ScalarType ResolveScalar(std::string_view text, ScalarStyle style,
                         std::optional<std::string_view> tag) {
  if (tag) return ByTag(*tag);
  if (style != ScalarStyle::kPlain) return ScalarType::kString;
  if (OneOf(text, {"", "~", "null", "Null", "NULL"})) return ScalarType::kNull;
  // Tests whether there is a value, not which one, so "false" is a kBool too.
  if (DecodeBool(text)) return ScalarType::kBool;
  // Must precede the float test, which also accepts plain digits such as "12".
  if (IsCoreInt(text)) return ScalarType::kInt;
  if (IsCoreFloat(text)) return ScalarType::kFloat;
  return ScalarType::kString;
}

std::optional<bool> DecodeBool(std::string_view text) {
  if (OneOf(text, {"true", "True", "TRUE"})) return true;
  if (OneOf(text, {"false", "False", "FALSE"})) return false;
  return std::nullopt;
}

base::Result<std::vector<YamlPair>> ReadRootMapping(std::string_view text) {
  EventParser parser(text);
  Walker walker;
  bool in_document = false;
  bool had_document = false;
  for (;;) {
    auto event = parser.Next();
    if (!event) return std::unexpected(event.error());
    const yaml_event_type_t type = (*event)->type;
    if (type == YAML_STREAM_START_EVENT) continue;
    // Reading goes on to the end of the stream even when the root is complete, so a second
    // document or a later syntax error is still found.
    if (type == YAML_STREAM_END_EVENT) break;
    if (type == YAML_DOCUMENT_START_EVENT) {
      if (had_document) return std::unexpected(Fail("more than one document"));
      in_document = had_document = true;
    } else if (type == YAML_DOCUMENT_END_EVENT) {
      in_document = false;
    } else if (!in_document || walker.Done()) {
      return std::unexpected(Fail("unexpected event"));
    } else if (auto handled = walker.Handle(**event); !handled) {
      return std::unexpected(handled.error());
    }
  }
  // Reached when the stream holds no document, as with only a comment. A bare "---" fails earlier,
  // because libyaml reports its content as an empty scalar.
  if (!walker.Done()) return std::unexpected(Fail("no mapping document"));
  return walker.TakePairs();
}

// Adds up the byte lengths of the characters before `index`: in "éa", index 1 gives 2.
std::size_t ByteOffsetOfCharacter(std::string_view text, std::size_t index) {
  std::size_t offset = 0;
  std::size_t seen = 0;
  base::ForEachCodePoint(text, [&](int, std::string_view bytes) {
    if (seen == index) return false;
    ++seen;
    offset += bytes.size();
    return true;
  });
  return offset;
}

}  // namespace tovik::clashcompat
