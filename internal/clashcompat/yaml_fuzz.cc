// Reads the input as a settings file. What reads must give its bytes back from its lines, keep each
// managed key on a line that holds it alone, and stay readable after the bypass is installed; the
// resolver and the event reader must hold up on any text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/clashcompat/config.h"
#include "internal/clashcompat/yaml.h"

namespace {

using namespace tovik::clashcompat;

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckDocument(const Document& doc) {
  std::string joined;
  for (const std::string& line : doc.Lines()) joined += line;
  Require(joined == doc.Raw());
  for (std::string_view key : kManagedKeys) {
    const Field& field = doc.Get(key);
    if (!field.present) continue;
    // The key's line holds that one pair by itself.
    Require(doc.Lines().at(field.line) == field.raw);
    auto alone = Document::Parse(field.raw);
    Require(alone.has_value() && alone->Get(key).value == field.value);
  }
  auto merge = doc.Merged({"a.example", "*.b.example"});
  if (!merge) return;
  auto written = doc.WithBypass(merge->list);
  if (!written) return;
  auto back = Document::Parse(*written);
  Require(back.has_value() && back->Get(kKeyBypass).value == merge->list &&
          back->Get(kKeyDefaultBypass).value == "false");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ResolveScalar(text, ScalarStyle::kPlain, std::nullopt);
  (void)ReadRootMapping(text);
  if (auto doc = Document::Parse(text)) CheckDocument(*doc);
  return 0;
}
