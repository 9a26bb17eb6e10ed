// Strict JSON reading into records and a compact writer with a fixed key order.
//
// Reading sits on nlohmann-json and never throws: every failure is an Error whose text begins with
// "json: ". Integers are exact over the whole signed and unsigned 64-bit ranges; nothing that is
// read as an integer ever passes through floating point. Duplicate keys: the last one wins, unless
// the text is read with Members::kLenient.
//
// Decoding a record:
//
//   Fields f(value, Unknown::kRefuse);
//   f.Get("host", target.host).Get("port", target.port);
//   f.Object("target", [&](const Value& v) { return DecodeTarget(v, msg.target); });
//   if (auto s = f.Done(); !s) return s;
//
// A JSON null, for the whole object or for one field, reads as the empty value: a scalar target is
// left unchanged, a list or optional target becomes empty. The first error wins; `Done` returns it,
// or else the unknown-key error.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::base::json {

using Value = nlohmann::json;

// Something other than white space follows the value.
inline const Error kErrTrailing{"json: trailing data"};
// The text ends inside the value, or holds no value at all: a reader of a stream reads on.
inline const Error kErrUnexpectedEnd{"json: unexpected end of JSON input"};

// Nesting of arrays and objects deeper than this is refused, so that no reader or writer recurses
// without bound.
inline constexpr std::size_t kMaxDepth = 10000;

// How the members of one object that name the same key are read.
enum class Members {
  // Keys are compared exactly; of a key given twice the last value is kept, a null included.
  kLastWins,
  // For records decoded leniently (with KeyMatch::kFoldCase): keys that differ only in ASCII letter
  // case are one key, and members count in the order written: a later one replaces an earlier
  // one, except that a null leaves an earlier value in place. The key keeps the spelling of the
  // member that counts.
  kLenient,
};

struct First {
  Value value;
  // Offset just past the value in the text given to read_first.
  std::size_t end = 0;
};

// Reads exactly one JSON value at the start of `text` (white space before it is allowed) and tells
// where it ends, so that the caller can judge what follows. A number or literal ends where its
// grammar ends: "12ab" reads 12 with end 2, "0123" reads 0 with end 1, and a number that reaches
// the end of the text ends there. Text that ends inside the value, white space only or nothing
// gives ErrUnexpectedEnd; any other fault is a syntax error.
Result<First> ReadFirst(std::string_view text, Members members = Members::kLastWins);

// True when `text` holds JSON white space only (space, tab, CR, LF), or nothing.
bool OnlySpace(std::string_view text);

// One value and only white space after it; anything else after the value gives ErrTrailing.
Result<Value> ReadOne(std::string_view text, Members members = Members::kLastWins);

// One member of an object with its value exactly as it was written.
struct RawMember {
  std::string key;
  std::string_view text;
};

// The members of the JSON object at the start of `text`, in the order written, repeated keys
// included, each value as a view into `text`. A null gives no members; any other kind of value is
// an error, as are the errors of read_first. What follows the object is not looked at.
Result<std::vector<RawMember>> RawMembers(std::string_view text);

enum class Unknown { kRefuse, kIgnore };
enum class KeyMatch {
  kExact,
  // An exact match is preferred; otherwise a key that equals the name without regard to ASCII
  // letter case matches.
  kFoldCase,
};

// The name of the JSON kind of `v` as error texts use it: "null", "bool", "number", "string",
// "array", "object".
std::string_view KindName(const Value& v);

// Converts one value to a scalar, with the same rules and error texts as Fields::get. `field` names
// the value in an error ("items" gives "... into field items of type string"); empty means the
// value itself ("... into value of type string"). A null leaves `out` unchanged.
Status Decode(const Value& v, std::string& out, std::string_view field = {});
Status Decode(const Value& v, bool& out, std::string_view field = {});
Status Decode(const Value& v, double& out, std::string_view field = {});
namespace detail {
Status DecodeSigned(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                    std::string_view field, std::string_view type);
Status DecodeUnsigned(const Value& v, std::uint64_t& out, std::uint64_t max, std::string_view field,
                      std::string_view type);
}  // namespace detail

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool>;

// "int8" ... "int64", "uint8" ... "uint64": the type name used in error texts.
template <Integer T>
constexpr std::string_view IntegerTypeName() {
  constexpr bool kS = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1:
      return kS ? "int8" : "uint8";
    case 2:
      return kS ? "int16" : "uint16";
    case 4:
      return kS ? "int32" : "uint32";
    default:
      return kS ? "int64" : "uint64";
  }
}

// Exact integer conversion: no fraction, no exponent, within the range of T.
template <Integer T>
Status Decode(const Value& v, T& out, std::string_view field = {}) {
  using Limits = std::numeric_limits<T>;
  if constexpr (std::is_signed_v<T>) {
    std::int64_t wide = out;
    auto s =
        detail::DecodeSigned(v, wide, Limits::min(), Limits::max(), field, IntegerTypeName<T>());
    if (s) out = static_cast<T>(wide);
    return s;
  } else {
    std::uint64_t wide = out;
    auto s = detail::DecodeUnsigned(v, wide, Limits::max(), field, IntegerTypeName<T>());
    if (s) out = static_cast<T>(wide);
    return s;
  }
}

class Fields {
 public:
  using ObjectFn = std::function<Status(const Value&)>;
  using ElementFn = std::function<Status(const Value& element, std::size_t index)>;

  // `value` must outlive the Fields. A null value is an empty object; any other non-object is an
  // error ("json: cannot unmarshal array into object").
  explicit Fields(const Value& value, Unknown unknown = Unknown::kRefuse,
                  KeyMatch match = KeyMatch::kExact);
  Fields(Value&& value, Unknown unknown = Unknown::kRefuse,
         KeyMatch match = KeyMatch::kExact) = delete;

  Fields& Get(std::string_view key, std::string& out);
  Fields& Get(std::string_view key, bool& out);
  Fields& Get(std::string_view key, double& out);
  template <Integer T>
  Fields& Get(std::string_view key, T& out) {
    if (const Value* v = Lookup(key)) Keep(Decode(*v, out, PathOf(key)));
    return *this;
  }
  // A value that may be absent: absent leaves `out` unchanged, null empties it, and any other value
  // is decoded as a T.
  template <class T>
  Fields& Get(std::string_view key, std::optional<T>& out) {
    const Value* v = Lookup(key);
    if (!v) return *this;
    if (v->is_null()) {
      out.reset();
      return *this;
    }
    T item{};
    auto s = Decode(*v, item, PathOf(key));
    if (s) out = std::move(item);
    Keep(s);
    return *this;
  }
  // An array of scalars replaces `out` entirely; null empties it.
  template <class T>
  Fields& Get(std::string_view key, std::vector<T>& out) {
    return ArrayInto(key, out);
  }

  // A nested object: `fn` runs with its value unless the key is absent or null. Fields made inside
  // `fn` name their fields with this key in front ("target.port").
  Fields& Object(std::string_view key, const ObjectFn& fn);
  // An array: `fn` runs for every element unless the key is absent or null; any other kind than an
  // array is an error.
  Fields& Array(std::string_view key, const ElementFn& fn);
  // The value of `key`, or nullptr when absent; the key counts as known.
  const Value* Raw(std::string_view key);
  // Whether the key is present, null included; the key counts as known.
  bool Has(std::string_view key);

  // The first error, or the unknown-key error under Unknown::refuse, or success.
  Status Done();
  // Records `s` as the error when it is the first one; for checks of the caller's own.
  void Keep(Status s);

 private:
  const Value* Lookup(std::string_view key);
  std::string PathOf(std::string_view key) const;
  template <class T>
  Fields& ArrayInto(std::string_view key, std::vector<T>& out) {
    const Value* v = Lookup(key);
    if (!v) return *this;
    std::vector<T> items;
    bool ok = true;
    Array(key, [&](const Value& element, std::size_t) {
      T item{};
      auto s = Decode(element, item, PathOf(key));
      ok = ok && s.has_value();
      if (s) items.push_back(std::move(item));
      return s;
    });
    if (ok && (v->is_null() || v->is_array())) out = std::move(items);
    return *this;
  }

  const Value* object_ = nullptr;
  Unknown unknown_;
  KeyMatch match_;
  std::string path_;
  std::vector<std::string> known_;
  std::optional<Error> error_;
};

struct WriterOptions {
  // Escape "<", ">" and "&" as \u003c, \u003e and \u0026, as the common web-safe JSON encoders do.
  // The user-view output of the command-line tool and the bypass list written into the proxy
  // application's YAML need it; it is the default everywhere.
  bool escape_html = true;
};

// The JSON string literal of `text`, quotes included: \" \\ \n \r \t, other control characters as
// \u00XX (lower-case hex), U+2028 and U+2029 as \u2028 and \u2029, "<" ">" "&" as options say, and
// every byte that is not part of valid UTF-8 as \ufffd.
std::string StringLiteral(std::string_view text, WriterOptions options = {});

// A compact streaming writer: keys are written in the order the caller gives them. Commas are
// placed by the writer; the caller only nests begin/end calls correctly.
class Writer {
 public:
  Writer() = default;
  explicit Writer(WriterOptions options) : options_(options) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view k);

  Writer& Value(std::string_view text);
  Writer& Value(const char* text) { return Value(std::string_view(text)); }
  Writer& Value(const std::string& text) { return Value(std::string_view(text)); }
  Writer& Value(bool b);
  Writer& Value(std::int64_t n);
  Writer& Value(std::uint64_t n);
  template <Integer T>
    requires(!std::same_as<T, std::int64_t> && !std::same_as<T, std::uint64_t>)
  Writer& Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      return Value(static_cast<std::int64_t>(n));
    } else {
      return Value(static_cast<std::uint64_t>(n));
    }
  }
  // Shortest text that reads back to the same double; a value that is not finite is written as
  // null.
  Writer& Value(double d);
  // Any parsed value, object members in the value's own (sorted) key order.
  Writer& Value(const json::Value& v);
  Writer& Null();
  // Text that is already one JSON value, written as it is.
  Writer& Raw(std::string_view already_json);

  // key(k) followed by value(v).
  template <class V>
  Writer& Field(std::string_view k, const V& v) {
    return Key(k).Value(v);
  }
  // The key and the text, or nothing when the text is empty.
  Writer& FieldIfNotEmpty(std::string_view k, std::string_view text);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Separate();
  void WriteValue(const json::Value& v);

  WriterOptions options_;
  std::string out_;
  bool need_comma_ = false;
};

}  // namespace tovik::base::json
