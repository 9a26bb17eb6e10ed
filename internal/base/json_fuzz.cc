// Reads the input as JSON, writes every value read back out and reads it again: the writer's text
// must read back to the same value, lenient reading must accept the same texts, and the record
// decoder and member scanner must hold up on whatever the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace {

using namespace tovik::base;

void Require(bool condition) {
  if (!condition) std::abort();
}

void DecodeAsRecord(const json::Value& v) {
  std::string text;
  std::uint64_t number = 0;
  std::int8_t small = 0;
  bool flag = false;
  double real = 0;
  std::vector<std::string> list;
  json::Fields f(v, json::Unknown::kRefuse, json::KeyMatch::kFoldCase);
  f.Get("s", text).Get("n", number).Get("i", small).Get("b", flag).Get("d", real).Get("l", list);
  f.Object("o", [](const json::Value& inner) {
    std::uint16_t port = 0;
    return json::Fields(inner).Get("port", port).Done();
  });
  f.Array("a", [](const json::Value& element, std::size_t) {
    std::string item;
    return json::Decode(element, item);
  });
  (void)f.Done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes make a string literal that reads back as valid UTF-8, and as the same text when the
  // input was valid.
  auto literal = json::ReadOne(json::StringLiteral(input));
  Require(literal.has_value() && literal->is_string());
  Require(ValidUtf8(literal->get<std::string>()));
  if (ValidUtf8(input)) Require(literal->get<std::string>() == input);

  auto first = json::ReadFirst(input);
  // Lenient reading accepts exactly the texts the default accepts, and ends where it ends.
  auto lenient = json::ReadFirst(input, json::Members::kLenient);
  Require(lenient.has_value() == first.has_value());
  if (!first) return 0;
  Require(lenient->end == first->end);
  DecodeAsRecord(lenient->value);
  Require(first->end <= input.size());
  Require(json::ReadFirst(input.substr(0, first->end)).has_value());

  std::string written = json::Writer().Value(first->value).Take();
  auto again = json::ReadOne(written);
  Require(again.has_value());
  Require(*again == first->value);

  DecodeAsRecord(first->value);
  if (auto members = json::RawMembers(input)) {
    Require(first->value.is_object() || first->value.is_null());
    for (const json::RawMember& m : *members) Require(json::ReadOne(m.text).has_value());
    if (first->value.is_object()) {
      for (const json::RawMember& m : *members) Require(first->value.contains(m.key));
    }
  }
  return 0;
}
