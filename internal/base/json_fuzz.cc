// Reads the input as JSON, writes every value read back out and reads it again: the writer's text
// must read back to the same value, and the record decoder and member scanner must hold up on
// whatever the reader accepts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/base/format.h"
#include "internal/base/json.h"

namespace {

using namespace tovik::base;

void require(bool condition) {
  if (!condition) std::abort();
}

void decode_as_record(const json::Value& v) {
  std::string text;
  std::uint64_t number = 0;
  std::int8_t small = 0;
  bool flag = false;
  double real = 0;
  std::vector<std::string> list;
  json::Fields f(v, json::Unknown::refuse, json::KeyMatch::fold_case);
  f.get("s", text).get("n", number).get("i", small).get("b", flag).get("d", real).get("l", list);
  f.object("o", [](const json::Value& inner) {
    std::uint16_t port = 0;
    return json::Fields(inner).get("port", port).done();
  });
  f.array("a", [](const json::Value& element, std::size_t) {
    std::string item;
    return json::decode(element, item);
  });
  (void)f.done();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  // Any bytes make a string literal that reads back as valid UTF-8, and as the same text when the
  // input was valid.
  auto literal = json::read_one(json::string_literal(input));
  require(literal.has_value() && literal->is_string());
  require(valid_utf8(literal->get<std::string>()));
  if (valid_utf8(input)) require(literal->get<std::string>() == input);

  auto first = json::read_first(input);
  if (!first) return 0;
  require(first->end <= input.size());
  require(json::read_first(input.substr(0, first->end)).has_value());

  std::string written = json::Writer().value(first->value).take();
  auto again = json::read_one(written);
  require(again.has_value());
  require(*again == first->value);

  decode_as_record(first->value);
  if (auto members = json::raw_members(input)) {
    require(first->value.is_object() || first->value.is_null());
    for (const json::RawMember& m : *members) require(json::read_one(m.text).has_value());
    if (first->value.is_object()) {
      for (const json::RawMember& m : *members) require(first->value.contains(m.key));
    }
  }
  return 0;
}
