/*
 * Reads JSON text into nlohmann values, moves such values into typed variables and writes JSON
 * text. For reading, ValueEnd first finds where a value stops and bounds its nesting, and only
 * that stretch of text goes to the parser. Fields looks up keys one after another, keeps the first
 * error and hands it out in Done, which therefore comes last. A Fields made inside an Object or
 * Array callback takes its path from a thread-local stack, so it must be built on the same thread
 * while the callback runs. Writer appends to one string and tracks a pending comma; the caller's
 * order of calls decides whether the result is well formed.
 */
#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace tovik::base::json {
namespace {

// These are the four white space characters of JSON; std::isspace would also accept vertical tab
// and form feed.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}

// An empty run is accepted, so "1." ends after its point and the missing digit is left for the
// parser to report.
std::size_t SkipDigits(std::string_view text, std::size_t i) {
  while (i < text.size() && IsDigit(text[i])) ++i;
  return i;
}

// Where the value starting at `pos` ends by its grammar, or the end of the text when the value runs
// past it. A malformed value ends where it stops making sense, so that the parser sees the fault
// and reports it; only too deep a nesting is refused here.
Result<std::size_t> ValueEnd(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  // `pos` must lie inside the text. ReadFirst makes sure of that by refusing text that is all
  // white space before it calls here.
  const char c = text[pos];
  if (c == '"') {
    for (std::size_t i = pos + 1; i < n; ++i) {
      // Steps over the escaped character, so \" does not close the string. In \\" the first
      // backslash uses up the second, and the quote does close it.
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  if (c == '{' || c == '[') {
    // One counter serves both kinds of bracket, so "[1}" ends at the brace; the parser then gets
    // that span and reports the mismatch.
    std::size_t depth = 0;
    for (std::size_t i = pos; i < n; ++i) {
      switch (text[i]) {
        case '"': {
          // Strings are stepped over whole, so brackets inside them do not count. The call goes
          // one level deep at most, since it starts at a quote. The index is set to the last byte
          // of the string because the loop adds one.
          auto end = ValueEnd(text, i);
          if (!end) return end;
          i = *end - 1;
          break;
        }
        case '{':
        case '[':
          // Exactly kMaxDepth levels are allowed. The check runs before the parser sees the text,
          // so no tree is built for input that is nested deeper.
          if (++depth > kMaxDepth) return std::unexpected(Error("json: exceeded max depth"));
          break;
        case '}':
        case ']':
          if (--depth == 0) return i + 1;
          break;
        default:
          break;
      }
    }
    return n;
  }
  if (c == '-' || IsDigit(c)) {
    // For "-12.5e+3," the index goes from 1 after the sign to 3 after 12, 5 after the fraction, 7
    // after "e+" and 8 at the comma, which is the end returned.
    std::size_t i = pos + (c == '-' ? 1 : 0);
    // A leading zero stands alone: "01" ends after the 0, and ReadOne then reports the 1 as
    // trailing data.
    i = (i < n && text[i] == '0') ? i + 1 : SkipDigits(text, i);
    if (i < n && text[i] == '.') i = SkipDigits(text, i + 1);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      i = SkipDigits(text, i);
    }
    return i;
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    std::string_view rest = text.substr(pos, literal.size());
    // A literal cut off by the end of the text also matches, so "tr" runs to the end and can be
    // reported as truncated. "trap" matches nothing and falls through to a span of one character.
    if (literal.starts_with(rest)) return pos + rest.size();
  }
  return pos + 1;
}

// Removes the library's tag from the message: "[json.exception.parse_error.101] parse error at
// ..." becomes "json: parse error at ...".
Error ParseError(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (std::size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return Error(fmt::format("json: {}", what));
}

// Only A to Z change. Bytes of multi-byte UTF-8 characters pass through, and the locale has no
// say.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool AsciiEqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiLower(x) == AsciiLower(y);
         });
}

std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return AsciiLower(c); });
  return lower;
}

// Builds the value of Members::kLenient as the parser reads the text. Faults are thrown as the
// parser reports them, exactly as Value::parse throws them.
class LenientBuilder {
 public:
  // The parser calls these by its own names.
  // NOLINTBEGIN(readability-identifier-naming)
  bool null() { return Put(Value()); }
  bool boolean(bool b) { return Put(Value(b)); }
  bool number_integer(std::int64_t n) { return Put(Value(n)); }
  bool number_unsigned(std::uint64_t n) { return Put(Value(n)); }
  // The digits as written are dropped, so an integer too large for 64 bits survives only as the
  // nearest double.
  bool number_float(double d, const std::string& /*text*/) { return Put(Value(d)); }
  bool string(std::string& text) { return Put(Value(std::move(text))); }
  bool binary(Value::binary_t& bytes) { return Put(Value::binary(std::move(bytes))); }
  bool start_object(std::size_t /*elements*/) {
    open_.push_back({.value = Value::object()});
    return true;
  }
  // The key waits here until its value is complete. A nested container gets an entry of its own,
  // so it cannot overwrite the key of its parent.
  bool key(std::string& key) {
    open_.back().key = std::move(key);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t /*elements*/) {
    open_.push_back({.value = Value::array()});
    return true;
  }
  bool end_array() { return Close(); }
  // Taking the exception by its own type keeps that type when it is thrown, so ParseSpan can still
  // catch a parse_error and read its byte position.
  template <class Exception>
  bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
    throw e;
  }
  // NOLINTEND(readability-identifier-naming)

  Value Take() { return std::move(root_); }

 private:
  // A container whose closing bracket has not been read yet; the innermost one is at the back of
  // `open_`.
  struct Open {
    Value value;
    std::string key;
    // Folded key -> the spelling that holds the value.
    std::unordered_map<std::string, std::string> spellings;
  };

  // The entry must be popped before Put runs, since Put stores into whatever is then on top. After
  // the outermost container the stack is empty and the value becomes the root.
  bool Close() {
    Value done = std::move(open_.back().value);
    open_.pop_back();
    return Put(std::move(done));
  }

  bool Put(Value v) {
    if (open_.empty()) {
      root_ = std::move(v);
    } else if (Open& top = open_.back(); top.value.is_array()) {
      top.value.push_back(std::move(v));
    } else {
      // Keys that differ only in ASCII case share one member. For
      // {"Name":"a","NAME":null,"name":"b"} the null is skipped and "a" stays, then "Name" is
      // erased and "name" holds "b".
      auto [held, first] = top.spellings.try_emplace(AsciiLower(top.key), top.key);
      if (!first) {
        // A later null leaves the earlier value alone, but a null that comes first is stored and
        // can be replaced.
        if (v.is_null()) return true;
        // Without this the old spelling would stay beside the new one, and a lookup that ignores
        // case could find the outdated value.
        top.value.erase(held->second);
        held->second = top.key;
      }
      top.value[top.key] = std::move(v);
    }
    return true;
  }

  std::vector<Open> open_;
  Value root_;
};

// Reads the one value that fills `span` (white space before it allowed); `at_end` tells whether the
// span reaches the end of the whole text, so that a parser short of input means truncation.
Result<Value> ParseSpan(std::string_view span, bool at_end, Members members = Members::kLastWins) {
  try {
    if (members == Members::kLastWins) return Value::parse(span);
    LenientBuilder builder;
    Value::sax_parse(span, &builder);
    return builder.Take();
  } catch (const nlohmann::json::parse_error& e) {
    // The parser counts bytes from one and goes past the span only when it wanted more input. "1."
    // as the whole text fails at byte 3 of 2 and counts as truncated; in "1. x" the same span
    // stops short of the end of the text, so the fault is a syntax error.
    if (at_end && e.byte > span.size()) return std::unexpected(kErrUnexpectedEnd);
    return std::unexpected(ParseError(e));
  } catch (const nlohmann::json::exception& e) {
    // Faults that are not about syntax arrive here, such as a number too large for a double. As
    // parse_error derives from this type, its handler has to stand first.
    return std::unexpected(ParseError(e));
  }
}

std::string TargetText(std::string_view field, std::string_view type) {
  if (field.empty()) return fmt::format("value of type {}", type);
  return fmt::format("field {} of type {}", field, type);
}

Error Mismatch(const Value& v, std::string_view field, std::string_view type) {
  // With a field this reads like "json: cannot unmarshal string into field a.b of type bool";
  // without one the target is "value of type bool".
  return Error(
      fmt::format("json: cannot unmarshal {} into {}", KindName(v), TargetText(field, type)));
}

Error BadNumber(const Value& v, std::string_view field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal number {} into {}", v.dump(), TargetText(field, type)));
}

// The fields being decoded by enclosing Fields::object and Fields::array calls on this thread, so
// that nested records name their fields by their whole path.
thread_local std::vector<std::string> nested_paths;

// Ties a path to a scope, so it is popped even when a callback throws. Each entry is already a
// full path, which is why readers need only the last one. A copy would pop twice, hence the
// deleted copy operations.
class NestedPath {
 public:
  explicit NestedPath(std::string path) { nested_paths.push_back(std::move(path)); }
  ~NestedPath() { nested_paths.pop_back(); }
  NestedPath(const NestedPath&) = delete;
  NestedPath& operator=(const NestedPath&) = delete;
};

}  // namespace

// ---- Reading

Result<First> ReadFirst(std::string_view text, Members members) {
  std::size_t start = SkipSpace(text, 0);
  if (start == text.size()) return std::unexpected(kErrUnexpectedEnd);
  auto end = ValueEnd(text, start);
  if (!end) return std::unexpected(end.error());
  // The span starts at the beginning of the text and not at the value, so positions in parser
  // messages count from where the caller's text starts.
  auto value = ParseSpan(text.substr(0, *end), *end == text.size(), members);
  if (!value) return std::unexpected(value.error());
  // `end` is an offset into the whole text. For "  7 8" the value is 7 and the end is 3; ReadOne
  // then finds the 8 and refuses the text.
  return First{std::move(*value), *end};
}

bool OnlySpace(std::string_view text) { return std::all_of(text.begin(), text.end(), IsSpace); }

Result<Value> ReadOne(std::string_view text, Members members) {
  auto first = ReadFirst(text, members);
  if (!first) return std::unexpected(first.error());
  if (!OnlySpace(text.substr(first->end))) return std::unexpected(kErrTrailing);
  return std::move(first->value);
}

// Lists members in the order of the text, repeated keys included, with their values as written.
// The values are views into `text`, which must outlive the result. ReadFirst comes first because
// the walk below indexes without bounds checks and relies on a complete object.
Result<std::vector<RawMember>> RawMembers(std::string_view text) {
  auto first = ReadFirst(text);
  if (!first) return std::unexpected(first.error());
  std::vector<RawMember> members;
  if (first->value.is_null()) return members;
  if (!first->value.is_object()) {
    return std::unexpected(
        Error(fmt::format("json: cannot unmarshal {} into object", KindName(first->value))));
  }
  // The object is known to be well formed, so its tokens can be stepped over by their grammar.
  auto end_of = [&](std::size_t at) { return ValueEnd(text, at).value_or(text.size()); };
  // Steps over the opening brace that ReadFirst has shown to be there.
  std::size_t i = SkipSpace(text, 0) + 1;
  while (true) {
    i = SkipSpace(text, i);
    if (text[i] == '}') return members;
    if (text[i] == ',') i = SkipSpace(text, i + 1);
    // For {"a": [1], "b":2} the key ends at 4, the step over the colon and space leads to 6, and
    // the value ends at 9. The next round starts at that comma and skips it.
    std::size_t key_end = end_of(i);
    // The key goes through the parser so that escapes are decoded; the value stays raw.
    Value key = ParseSpan(text.substr(i, key_end - i), false).value_or(Value(""));
    i = SkipSpace(text, SkipSpace(text, key_end) + 1);
    std::size_t member_end = end_of(i);
    members.push_back({key.get<std::string>(), text.substr(i, member_end - i)});
    i = member_end;
  }
}

// The three ways a number can be stored share one name, because the difference means nothing to
// someone reading an error about their JSON.
std::string_view KindName(const Value& v) {
  switch (v.type()) {
    case json::Value::value_t::null:
      return "null";
    case json::Value::value_t::boolean:
      return "bool";
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return "number";
    case json::Value::value_t::string:
      return "string";
    case json::Value::value_t::array:
      return "array";
    case json::Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// Null counts as success and leaves `out` as it was, here and in the other decoders, so a caller
// can fill in defaults beforehand.
Status Decode(const Value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(Mismatch(v, field, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status Decode(const Value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(Mismatch(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
Status Decode(const Value& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(Mismatch(v, field, "float64"));
  out = v.get<double>();
  return {};
}

namespace detail {

// Both integer branches are needed because the parser stores non-negative integers as unsigned and
// negative ones as signed. With a range of -128 to 127, 200 fails in the first branch and -128
// passes in the second.
Status DecodeSigned(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view field, std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(Mismatch(v, field, type));
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    // Compared as unsigned, so 2^63 is refused and does not turn negative in the cast. This needs
    // a `max` that is not negative.
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(BadNumber(v, field, type));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return std::unexpected(BadNumber(v, field, type));
    out = i;
    return {};
  }
  // Numbers stored as floating point are refused even when they are whole, such as 1.0 or 1e3.
  return std::unexpected(BadNumber(v, field, type));
}

Status DecodeUnsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view field,
                      std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(Mismatch(v, field, type));
  // A value built in code may hold a non-negative number as signed, so both forms are accepted. A
  // value of -1 goes to the error below and does not wrap to a huge number.
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return std::unexpected(BadNumber(v, field, type));
    out = u;
    return {};
  }
  return std::unexpected(BadNumber(v, field, type));
}

}  // namespace detail

// ---- Fields

Fields::Fields(const Value& value, Unknown unknown, KeyMatch match)
    : unknown_(unknown), match_(match) {
  // Inside an Object or Array callback this is the path of the field being decoded; at the top
  // level it stays empty.
  if (!nested_paths.empty()) path_ = nested_paths.back();
  if (value.is_object()) {
    // Only a pointer is kept, so the value must outlive this object. For null the pointer stays
    // unset: lookups find nothing and Done succeeds.
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = path_.empty()
                 ? Error(fmt::format("json: cannot unmarshal {} into object", KindName(value)))
                 : Mismatch(value, path_, "object");
  }
}

std::string Fields::PathOf(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

const Value* Fields::Lookup(std::string_view key) {
  // The key is noted before anything can return early, so Done knows it even if it was absent. An
  // exact match is tried first and wins over one that differs in case.
  known_.emplace_back(key);
  // After the first error nothing is found any more, so later Get calls leave their outputs
  // untouched.
  if (error_ || !object_) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  if (match_ == KeyMatch::kFoldCase) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (AsciiEqualFold(it.key(), key)) return &*it;
    }
  }
  return nullptr;
}

void Fields::Keep(Status s) {
  // Only the first error is kept; later ones are dropped.
  if (!s && !error_) error_ = s.error();
}

Fields& Fields::Get(std::string_view key, std::string& out) {
  if (const Value* v = Lookup(key)) Keep(Decode(*v, out, PathOf(key)));
  return *this;
}

Fields& Fields::Get(std::string_view key, bool& out) {
  if (const Value* v = Lookup(key)) Keep(Decode(*v, out, PathOf(key)));
  return *this;
}

Fields& Fields::Get(std::string_view key, double& out) {
  if (const Value* v = Lookup(key)) Keep(Decode(*v, out, PathOf(key)));
  return *this;
}

// A missing or null member skips the callback. The type is not checked here: a Fields built on the
// value inside the callback reports a wrong one, under the path pushed here.
Fields& Fields::Object(std::string_view key, const ObjectFn& fn) {
  const Value* v = Lookup(key);
  if (!v || v->is_null()) return *this;
  NestedPath nested(PathOf(key));
  Keep(fn(*v));
  return *this;
}

Fields& Fields::Array(std::string_view key, const ElementFn& fn) {
  const Value* v = Lookup(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) {
    Keep(std::unexpected(Mismatch(*v, PathOf(key), "array")));
    return *this;
  }
  // The path names the array without an index, so a fault in field b of any element of a reads
  // "a.b".
  NestedPath nested(PathOf(key));
  // Stops at the first error; the elements before it have already been handed to the callback.
  for (std::size_t i = 0; i < v->size() && !error_; ++i) Keep(fn((*v)[i], i));
  return *this;
}

// A null member gives a pointer to a null value, while a missing one gives nullptr. The pointer
// leads into the source value and lives no longer than that.
const Value* Fields::Raw(std::string_view key) { return Lookup(key); }

// Asking also marks the key as known, so Done accepts it unread. A null member counts as present.
bool Fields::Has(std::string_view key) { return Lookup(key) != nullptr; }

// Has to follow all lookups, since they fill the list of known keys: a key asked for later would
// be refused here as unknown.
Status Fields::Done() {
  if (error_) return std::unexpected(*error_);
  if (unknown_ == Unknown::kIgnore || !object_) return {};
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    const std::string& name = it.key();
    bool known = std::any_of(known_.begin(), known_.end(), [&](const std::string& k) {
      return k == name || (match_ == KeyMatch::kFoldCase && AsciiEqualFold(k, name));
    });
    if (!known) return std::unexpected(Error(fmt::format("json: unknown field {}", Quote(name))));
  }
  return {};
}

// ---- Writing

std::string StringLiteral(std::string_view text, WriterOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  ForEachCodePoint(text, [&](UChar32 c, std::string_view encoded) {
    // A negative code point stands for bytes that do not decode. They become an escaped
    // replacement character, so no broken bytes reach the output.
    if (c < 0) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
      // JSON allows these two inside strings, but older JavaScript treats them as line ends, so
      // they are escaped whatever the options say.
      out += c == 0x2028 ? "\\u2028" : "\\u2029";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || (options.escape_html && (c == '<' || c == '>' || c == '&'))) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      out += encoded;
    }
  });
  out += '"';
  return out;
}

// Pays the comma owed by the value before and clears the debt. Opening a container or writing a
// key leaves nothing owed, so a first member or the value after a colon gets no comma.
void Writer::Separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

Writer& Writer::BeginObject() {
  Separate();
  out_ += '{';
  return *this;
}

Writer& Writer::EndObject() {
  // Separate is not called here: a comma owed after the last member must not be written before the
  // brace. The flag then stands for the closed object itself.
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::BeginArray() {
  Separate();
  out_ += '[';
  return *this;
}

Writer& Writer::EndArray() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::Key(std::string_view k) {
  Separate();
  out_ += StringLiteral(k, options_);
  out_ += ':';
  return *this;
}

Writer& Writer::Value(std::string_view text) { return Raw(StringLiteral(text, options_)); }

Writer& Writer::Value(bool b) { return Raw(b ? "true" : "false"); }

Writer& Writer::Value(std::int64_t n) { return Raw(fmt::format("{}", n)); }

Writer& Writer::Value(std::uint64_t n) { return Raw(fmt::format("{}", n)); }

Writer& Writer::Value(double d) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(d)) return Null();
  // The shortest digits that read back to d, placed as the common encoders place them: plain
  // decimal from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const double magnitude = std::fabs(d);
  // Zero is below the lower limit as well but belongs to the plain form, so it is let through.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text(sci);
    // std::to_chars writes at least two exponent digits, so "1e-07" loses its zero and becomes
    // "1e-7". The shortest text here, like "1e+21", has five characters, so the indexes stay in
    // range.
    if (std::size_t n = text.size();
        text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return Raw(text);
  }
  std::size_t e = sci.find('e');
  int exponent = 0;
  // std::from_chars reads a minus sign but refuses a plus, which is why the plus is skipped.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string_view mantissa = sci.substr(0, e);
  std::string out;
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 0.00123 arrives as "1.23e-03": the digits are 123 and the exponent is -3, so two zeros go
  // between the point and the digits.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    // Counts the digits before the point. 1500 arrives as "1.5e+03", needs four and pads 15 to
    // 1500; 12.5 arrives as "1.25e+01", needs two and splits into 12 and 5. Zero gives "0", and
    // negative zero "-0".
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() < whole) digits.append(whole - digits.size(), '0');
    out += digits.substr(0, whole);
    if (digits.size() > whole) {
      out += '.';
      out += std::string_view(digits).substr(whole);
    }
  }
  return Raw(out);
}

Writer& Writer::Value(const json::Value& v) {
  WriteValue(v);
  return *this;
}

// Goes through the same public calls as handwritten output, so commas and escaping match. It calls
// itself once for each level of nesting.
void Writer::WriteValue(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean:
      Value(v.get<bool>());
      return;
    case json::Value::value_t::number_integer:
      Value(v.get<std::int64_t>());
      return;
    case json::Value::value_t::number_unsigned:
      Value(v.get<std::uint64_t>());
      return;
    case json::Value::value_t::number_float:
      Value(v.get<double>());
      return;
    case json::Value::value_t::string:
      // The conversion names the text overload, since a std::string could also convert to
      // json::Value.
      Value(std::string_view(v.get_ref<const std::string&>()));
      return;
    case json::Value::value_t::array:
      BeginArray();
      for (const json::Value& element : v) WriteValue(element);
      EndArray();
      return;
    case json::Value::value_t::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        WriteValue(it.value());
      }
      EndObject();
      return;
    // Null lands here, and so does binary data, which JSON cannot express.
    default:
      Null();
      return;
  }
}

Writer& Writer::Null() { return Raw("null"); }

// Scalars and strings all end up here, which keeps the comma handling in one place. The text is
// not checked, so it must be exactly one complete JSON value.
Writer& Writer::Raw(std::string_view already_json) {
  Separate();
  out_ += already_json;
  need_comma_ = true;
  return *this;
}

// Key and value are written together or not at all, because a key on its own would break the
// object.
Writer& Writer::FieldIfNotEmpty(std::string_view k, std::string_view text) {
  if (!text.empty()) Key(k).Value(text);
  return *this;
}

}  // namespace tovik::base::json
