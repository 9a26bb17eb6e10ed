/*
 * Reads settings text into a Document and produces changed text by swapping whole lines. Parse
 * takes the pairs from the YAML reader and ties each managed key to one line of the file; Replace
 * trusts those line indexes, so a key whose value could reach past its line is refused at parsing.
 * Merged builds a new list from the one in effect, and WithBypass passes a list to Replace, which
 * parses its own result before returning it.
 */
#include "internal/clashcompat/config.h"

#include <algorithm>
#include <set>

#include "internal/base/json.h"
#include "internal/base/utf8.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/yaml.h"

namespace tovik::clashcompat {
namespace {

// Get returns a reference to this for an absent key, so it has to outlive the documents.
const Field kAbsent;

std::vector<std::string> CutLines(std::string_view raw) {
  std::vector<std::string> lines;
  for (;;) {
    const std::size_t end = raw.find('\n');
    if (end == std::string_view::npos) {
      lines.emplace_back(raw);
      return lines;
    }
    lines.emplace_back(raw.substr(0, end + 1));
    raw.remove_prefix(end + 1);
  }
}

bool IsManaged(std::string_view key) {
  return std::ranges::find(kManagedKeys, key) != kManagedKeys.end();
}

// Where a node stands in the file's own lines: the index of its line and whether it begins the
// line.
struct Place {
  std::size_t line = 0;
  bool at_line_start = false;
};

Place PlaceOf(std::string_view raw, const YamlNode& node) {
  // Node positions count characters while line cutting works on bytes: after one "é" the two
  // differ by one. Counting "\n" here gives the same line numbers as CutLines.
  const std::size_t offset = ByteOffsetOfCharacter(raw, node.start);
  const std::string_view before = raw.substr(0, offset);
  return {.line = static_cast<std::size_t>(std::ranges::count(before, '\n')),
          .at_line_start = offset == 0 || before.back() == '\n'};
}

bool TypeAllowed(std::string_view key, ScalarType type) {
  if (type == ScalarType::kNull) return true;
  return key == kKeyBypass ? type == ScalarType::kString : type == ScalarType::kBool;
}

// The key's line read by itself must hold exactly this one pair, with the same value text: a value
// that goes on over later lines, or a line that holds more, does not. The key must be the managed
// key too: libyaml breaks lines where the file's own lines do not, so without that check the
// position could name another key's line that merely has the same value.
bool LineHoldsOnlyThePair(std::string_view line, std::string_view key, std::string_view text) {
  auto pairs = ReadRootMapping(line);
  if (!pairs || pairs->size() != 1) return false;
  const YamlPair& pair = pairs->front();
  return pair.key.kind == YamlNode::Kind::kScalar && pair.key.text == key &&
         pair.value.kind == YamlNode::Kind::kScalar && pair.value.text == text;
}

base::Result<Field> ManagedField(std::string_view raw, const std::vector<std::string>& lines,
                                 const YamlPair& pair) {
  const std::string& key = pair.key.text;
  const YamlNode& value = pair.value;
  const Place key_place = PlaceOf(raw, pair.key);
  if (!key_place.at_line_start || key_place.line >= lines.size()) {
    return std::unexpected(kErrUnsafe);
  }
  // Block scalars run over further lines that a one-line replacement would leave behind, and
  // dropping an anchored value would break aliases to it elsewhere.
  if (value.kind != YamlNode::Kind::kScalar || value.has_anchor ||
      value.style == ScalarStyle::kLiteral || value.style == ScalarStyle::kFolded ||
      PlaceOf(raw, value).line != key_place.line || !TypeAllowed(key, value.type)) {
    return std::unexpected(kErrUnsafe);
  }
  Field field{.present = true,
              .value = value.type == ScalarType::kNull ? "" : value.text,
              .line = key_place.line,
              .raw = lines[key_place.line]};
  // The explicit length 3 keeps the zero byte in the search set. An escape such as "a\nb" in
  // double quotes stands on one line yet puts a break in the value.
  if (field.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos ||
      !LineHoldsOnlyThePair(field.raw, key, value.text)) {
    return std::unexpected(kErrUnsafe);
  }
  if (value.type == ScalarType::kBool) {
    const std::optional<bool> decoded = DecodeBool(value.text);
    if (!decoded) return std::unexpected(kErrUnsafe);
    // "False" becomes "false", so later comparisons need to know one spelling.
    field.value = *decoded ? "true" : "false";
  }
  return field;
}

std::string_view TrimmedTrailingBreaks(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::vector<std::string_view> BypassEntries(std::string_view list) {
  std::vector<std::string_view> entries;
  for (std::size_t start = 0;;) {
    // Without a further comma, comma - start is a huge count that substr cuts down to the rest, so
    // the last entry is still taken.
    const std::size_t comma = list.find(kSeparator, start);
    const std::string_view entry = base::TrimSpace(list.substr(start, comma - start));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    start = comma + kSeparator.size();
  }
}

base::Result<Document> Document::Parse(std::string_view raw) {
  if (raw.empty() || raw.size() > kMaxSettingsBytes || raw.find('\0') != std::string_view::npos) {
    return std::unexpected(kErrUnsafe);
  }
  auto pairs = ReadRootMapping(raw);
  if (!pairs) return std::unexpected(kErrUnsafe);
  Document doc;
  doc.raw_ = std::string(raw);
  doc.lines_ = CutLines(raw);
  for (const YamlPair& pair : *pairs) {
    // A merge key could bring in managed keys that have no line of their own.
    if (pair.key.kind != YamlNode::Kind::kScalar || pair.key.type != ScalarType::kString ||
        pair.key.text == "<<") {
      return std::unexpected(kErrUnsafe);
    }
    if (!IsManaged(pair.key.text)) continue;
    auto field = ManagedField(raw, doc.lines_, pair);
    if (!field) return std::unexpected(field.error());
    doc.fields_.emplace(pair.key.text, std::move(*field));
  }
  return doc;
}

const Field& Document::Get(std::string_view key) const {
  const auto found = fields_.find(key);
  return found == fields_.end() ? kAbsent : found->second;
}

bool Document::SameBypass(const Document& other) const {
  auto same = [&](std::string_view key) {
    const Field& mine = Get(key);
    const Field& theirs = other.Get(key);
    return mine.present == theirs.present && mine.value == theirs.value;
  };
  return same(kKeyBypass) && same(kKeyDefaultBypass);
}

base::Result<std::string> Document::Replace(const LineEdits& edits) const {
  std::vector<std::string> lines = lines_;
  const std::string_view ending = raw_.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> queued;
  // The fixed order puts the default switch before the list among appended lines, where the map's
  // own order would reverse them. Edits under other keys are not looked at.
  for (std::string_view key : {kKeyDefaultBypass, kKeyBypass}) {
    const auto edit = edits.find(key);
    if (edit == edits.end()) continue;
    std::string line;
    if (edit->second)
      line = std::string(TrimmedTrailingBreaks(*edit->second)) + std::string(ending);
    const Field& field = Get(key);
    if (field.present) {
      // A removed line becomes an empty string instead of leaving the vector, so the other field's
      // index still points at its line.
      lines[field.line] = std::move(line);
    } else if (!line.empty()) {
      queued.push_back(std::move(line));
    }
  }
  std::string joined;
  for (const std::string& line : lines) joined += line;
  if (!queued.empty()) {
    if (joined.empty() || joined.back() != '\n') joined += ending;
    for (const std::string& line : queued) joined += line;
  }
  if (!Parse(joined)) return std::unexpected(kErrUnsafe);
  return joined;
}

std::string Document::ListInEffect() const {
  const std::string& custom = Get(kKeyBypass).value;
  // An absent or null switch has an empty value here and so counts as on.
  if (Get(kKeyDefaultBypass).value == "false" && !base::TrimSpace(custom).empty()) return custom;
  return std::string(kDefaults) + std::string(kSeparator) + custom;
}

base::Result<Document::Merge> Document::Merged(const std::vector<std::string>& domains) const {
  if (Get(kKeyBypass).value.find(';') != std::string::npos) return std::unexpected(kErrUnsafe);
  std::set<std::string> seen;
  std::vector<std::string> kept;
  auto keep = [&](std::string_view entry) {
    // Spelling is compared in lower case but stored as first met: "A.example,a.EXAMPLE" keeps
    // "A.example". The result tells Merged whether a domain is new.
    if (entry.empty() || !seen.insert(LowerAscii(entry)).second) return false;
    kept.emplace_back(entry);
    return true;
  };
  // The entries are views into this string, so it has to stay alive through the loop.
  const std::string in_effect = ListInEffect();
  for (std::string_view entry : BypassEntries(in_effect)) keep(entry);
  Merge merge;
  for (const std::string& domain : domains) {
    if (keep(base::TrimSpace(domain))) merge.added.push_back(kept.back());
  }
  for (const std::string& entry : kept) {
    if (!merge.list.empty()) merge.list += kSeparator;
    merge.list += entry;
  }
  if (merge.list.size() > kMaxBypassBytes || kept.size() > kMaxBypassEntries) {
    return std::unexpected(kErrUnsafe);
  }
  return merge;
}

base::Result<std::string> Document::WithBypass(std::string_view list) const {
  // Merged already puts the defaults into the list when they are in use, so the switch goes off to
  // avoid a second copy. As a quoted JSON string, a list starting with "*" is not read as a YAML
  // alias.
  return Replace({
      {kKeyBypass, fmt::format("{}: {}", kKeyBypass, base::json::StringLiteral(list))},
      {kKeyDefaultBypass, fmt::format("{}: false", kKeyDefaultBypass)},
  });
}

}  // namespace tovik::clashcompat
