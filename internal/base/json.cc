#include "internal/base/json.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "internal/base/format.h"
#include "internal/base/utf8.h"

namespace tovik::base::json {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_space(text[i])) ++i;
  return i;
}

std::size_t skip_digits(std::string_view text, std::size_t i) {
  while (i < text.size() && is_digit(text[i])) ++i;
  return i;
}

// Where the value starting at `pos` ends by its grammar, or the end of the text when the value runs
// past it. A malformed value ends where it stops making sense, so that the parser sees the fault
// and reports it; only too deep a nesting is refused here.
Result<std::size_t> value_end(std::string_view text, std::size_t pos) {
  const std::size_t n = text.size();
  const char c = text[pos];
  if (c == '"') {
    for (std::size_t i = pos + 1; i < n; ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return i + 1;
      }
    }
    return n;
  }
  if (c == '{' || c == '[') {
    std::size_t depth = 0;
    for (std::size_t i = pos; i < n; ++i) {
      switch (text[i]) {
        case '"': {
          auto end = value_end(text, i);
          if (!end) return end;
          i = *end - 1;
          break;
        }
        case '{':
        case '[':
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
  if (c == '-' || is_digit(c)) {
    std::size_t i = pos + (c == '-' ? 1 : 0);
    i = (i < n && text[i] == '0') ? i + 1 : skip_digits(text, i);
    if (i < n && text[i] == '.') i = skip_digits(text, i + 1);
    if (i < n && (text[i] == 'e' || text[i] == 'E')) {
      ++i;
      if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
      i = skip_digits(text, i);
    }
    return i;
  }
  for (std::string_view literal : {"true", "false", "null"}) {
    std::string_view rest = text.substr(pos, literal.size());
    if (literal.starts_with(rest)) return pos + rest.size();
  }
  return pos + 1;
}

Error parse_error(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (std::size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return Error(fmt::format("json: {}", what));
}

// Reads the one value that fills `span` (white space before it allowed); `at_end` tells whether the
// span reaches the end of the whole text, so that a parser short of input means truncation.
Result<Value> parse_span(std::string_view span, bool at_end) {
  try {
    return Value::parse(span);
  } catch (const nlohmann::json::parse_error& e) {
    if (at_end && e.byte > span.size()) return std::unexpected(ErrUnexpectedEnd);
    return std::unexpected(parse_error(e));
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(parse_error(e));
  }
}

bool ascii_equal_fold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch; };
           return lower(x) == lower(y);
         });
}

std::string target_text(std::string_view field, std::string_view type) {
  if (field.empty()) return fmt::format("value of type {}", type);
  return fmt::format("field {} of type {}", field, type);
}

Error mismatch(const Value& v, std::string_view field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal {} into {}", kind_name(v), target_text(field, type)));
}

Error bad_number(const Value& v, std::string_view field, std::string_view type) {
  return Error(
      fmt::format("json: cannot unmarshal number {} into {}", v.dump(), target_text(field, type)));
}

// The fields being decoded by enclosing Fields::object and Fields::array calls on this thread, so
// that nested records name their fields by their whole path.
thread_local std::vector<std::string> nested_paths;

class NestedPath {
 public:
  explicit NestedPath(std::string path) { nested_paths.push_back(std::move(path)); }
  ~NestedPath() { nested_paths.pop_back(); }
  NestedPath(const NestedPath&) = delete;
  NestedPath& operator=(const NestedPath&) = delete;
};

}  // namespace

// ---- Reading

Result<First> read_first(std::string_view text) {
  std::size_t start = skip_space(text, 0);
  if (start == text.size()) return std::unexpected(ErrUnexpectedEnd);
  auto end = value_end(text, start);
  if (!end) return std::unexpected(end.error());
  auto value = parse_span(text.substr(0, *end), *end == text.size());
  if (!value) return std::unexpected(value.error());
  return First{std::move(*value), *end};
}

bool only_space(std::string_view text) { return std::all_of(text.begin(), text.end(), is_space); }

Result<Value> read_one(std::string_view text) {
  auto first = read_first(text);
  if (!first) return std::unexpected(first.error());
  if (!only_space(text.substr(first->end))) return std::unexpected(ErrTrailing);
  return std::move(first->value);
}

Result<std::vector<RawMember>> raw_members(std::string_view text) {
  auto first = read_first(text);
  if (!first) return std::unexpected(first.error());
  std::vector<RawMember> members;
  if (first->value.is_null()) return members;
  if (!first->value.is_object()) {
    return std::unexpected(
        Error(fmt::format("json: cannot unmarshal {} into object", kind_name(first->value))));
  }
  // The object is known to be well formed, so its tokens can be stepped over by their grammar.
  auto end_of = [&](std::size_t at) { return value_end(text, at).value_or(text.size()); };
  std::size_t i = skip_space(text, 0) + 1;
  while (true) {
    i = skip_space(text, i);
    if (text[i] == '}') return members;
    if (text[i] == ',') i = skip_space(text, i + 1);
    std::size_t key_end = end_of(i);
    Value key = parse_span(text.substr(i, key_end - i), false).value_or(Value(""));
    i = skip_space(text, skip_space(text, key_end) + 1);
    std::size_t member_end = end_of(i);
    members.push_back({key.get<std::string>(), text.substr(i, member_end - i)});
    i = member_end;
  }
}

std::string_view kind_name(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

Status decode(const Value& v, std::string& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return std::unexpected(mismatch(v, field, "string"));
  out = v.get_ref<const std::string&>();
  return {};
}

Status decode(const Value& v, bool& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return std::unexpected(mismatch(v, field, "bool"));
  out = v.get<bool>();
  return {};
}

Status decode(const Value& v, double& out, std::string_view field) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(mismatch(v, field, "float64"));
  out = v.get<double>();
  return {};
}

namespace detail {

Status decode_signed(const Value& v, std::int64_t& out, std::int64_t min, std::int64_t max,
                     std::string_view field, std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(mismatch(v, field, type));
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(max)) return std::unexpected(bad_number(v, field, type));
    out = static_cast<std::int64_t>(u);
    return {};
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < min || i > max) return std::unexpected(bad_number(v, field, type));
    out = i;
    return {};
  }
  return std::unexpected(bad_number(v, field, type));
}

Status decode_unsigned(const Value& v, std::uint64_t& out, std::uint64_t max,
                       std::string_view field, std::string_view type) {
  if (v.is_null()) return {};
  if (!v.is_number()) return std::unexpected(mismatch(v, field, type));
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    auto u = v.get<std::uint64_t>();
    if (u > max) return std::unexpected(bad_number(v, field, type));
    out = u;
    return {};
  }
  return std::unexpected(bad_number(v, field, type));
}

}  // namespace detail

// ---- Fields

Fields::Fields(const Value& value, Unknown unknown, KeyMatch match)
    : unknown_(unknown), match_(match) {
  if (!nested_paths.empty()) path_ = nested_paths.back();
  if (value.is_object()) {
    object_ = &value;
  } else if (!value.is_null()) {
    error_ = path_.empty()
                 ? Error(fmt::format("json: cannot unmarshal {} into object", kind_name(value)))
                 : mismatch(value, path_, "object");
  }
}

std::string Fields::path_of(std::string_view key) const {
  return path_.empty() ? std::string(key) : fmt::format("{}.{}", path_, key);
}

const Value* Fields::lookup(std::string_view key) {
  known_.emplace_back(key);
  if (error_ || !object_) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  if (match_ == KeyMatch::fold_case) {
    for (auto it = object_->begin(); it != object_->end(); ++it) {
      if (ascii_equal_fold(it.key(), key)) return &*it;
    }
  }
  return nullptr;
}

void Fields::keep(Status s) {
  if (!s && !error_) error_ = s.error();
}

Fields& Fields::get(std::string_view key, std::string& out) {
  if (const Value* v = lookup(key)) keep(decode(*v, out, path_of(key)));
  return *this;
}

Fields& Fields::get(std::string_view key, bool& out) {
  if (const Value* v = lookup(key)) keep(decode(*v, out, path_of(key)));
  return *this;
}

Fields& Fields::get(std::string_view key, double& out) {
  if (const Value* v = lookup(key)) keep(decode(*v, out, path_of(key)));
  return *this;
}

Fields& Fields::object(std::string_view key, const ObjectFn& fn) {
  const Value* v = lookup(key);
  if (!v || v->is_null()) return *this;
  NestedPath nested(path_of(key));
  keep(fn(*v));
  return *this;
}

Fields& Fields::array(std::string_view key, const ElementFn& fn) {
  const Value* v = lookup(key);
  if (!v || v->is_null()) return *this;
  if (!v->is_array()) {
    keep(std::unexpected(mismatch(*v, path_of(key), "array")));
    return *this;
  }
  NestedPath nested(path_of(key));
  for (std::size_t i = 0; i < v->size() && !error_; ++i) keep(fn((*v)[i], i));
  return *this;
}

const Value* Fields::raw(std::string_view key) { return lookup(key); }

bool Fields::has(std::string_view key) { return lookup(key) != nullptr; }

Status Fields::done() {
  if (error_) return std::unexpected(*error_);
  if (unknown_ == Unknown::ignore || !object_) return {};
  for (auto it = object_->begin(); it != object_->end(); ++it) {
    const std::string& name = it.key();
    bool known = std::any_of(known_.begin(), known_.end(), [&](const std::string& k) {
      return k == name || (match_ == KeyMatch::fold_case && ascii_equal_fold(k, name));
    });
    if (!known) return std::unexpected(Error(fmt::format("json: unknown field {}", quote(name))));
  }
  return {};
}

// ---- Writing

std::string string_literal(std::string_view text, WriterOptions options) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for_each_code_point(text, [&](UChar32 c, std::string_view encoded) {
    if (c < 0) {
      out += "\\ufffd";
    } else if (c == 0x2028 || c == 0x2029) {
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

void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = false;
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  return *this;
}

Writer& Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view k) {
  separate();
  out_ += string_literal(k, options_);
  out_ += ':';
  return *this;
}

Writer& Writer::value(std::string_view text) { return raw(string_literal(text, options_)); }

Writer& Writer::value(bool b) { return raw(b ? "true" : "false"); }

Writer& Writer::value(std::int64_t n) { return raw(fmt::format("{}", n)); }

Writer& Writer::value(std::uint64_t n) { return raw(fmt::format("{}", n)); }

Writer& Writer::value(double d) {
  if (!std::isfinite(d)) return null();
  // The shortest digits that read back to d, placed as the common encoders place them: plain
  // decimal from 1e-6 up to 1e21, exponent form outside ("1e+21", "1e-7").
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text(sci);
    if (std::size_t n = text.size();
        text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return raw(text);
  }
  std::size_t e = sci.find('e');
  int exponent = 0;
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
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() < whole) digits.append(whole - digits.size(), '0');
    out += digits.substr(0, whole);
    if (digits.size() > whole) {
      out += '.';
      out += std::string_view(digits).substr(whole);
    }
  }
  return raw(out);
}

Writer& Writer::value(const Value& v) {
  write_value(v);
  return *this;
}

void Writer::write_value(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean:
      value(v.get<bool>());
      return;
    case Value::value_t::number_integer:
      value(v.get<std::int64_t>());
      return;
    case Value::value_t::number_unsigned:
      value(v.get<std::uint64_t>());
      return;
    case Value::value_t::number_float:
      value(v.get<double>());
      return;
    case Value::value_t::string:
      value(std::string_view(v.get_ref<const std::string&>()));
      return;
    case Value::value_t::array:
      begin_array();
      for (const Value& element : v) write_value(element);
      end_array();
      return;
    case Value::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        write_value(it.value());
      }
      end_object();
      return;
    default:
      null();
      return;
  }
}

Writer& Writer::null() { return raw("null"); }

Writer& Writer::raw(std::string_view already_json) {
  separate();
  out_ += already_json;
  need_comma_ = true;
  return *this;
}

Writer& Writer::field_if_not_empty(std::string_view k, std::string_view text) {
  if (!text.empty()) key(k).value(text);
  return *this;
}

}  // namespace tovik::base::json
