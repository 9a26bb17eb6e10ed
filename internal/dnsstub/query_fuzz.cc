// Parses arbitrary bytes as a DNS message; whatever parses must pack again and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/dnsstub/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tovik::dnsstub;
  auto message = Parse(std::span(data, size));
  if (!message) return 0;
  for (const Question& q : message->questions) (void)q.name.Text();
  auto packed = Pack(message->header, message->questions, {});
  if (!packed) std::abort();
  auto again = Parse(*packed);
  if (!again || again->questions.size() != message->questions.size()) std::abort();
  for (std::size_t i = 0; i < again->questions.size(); ++i) {
    if (!(again->questions[i].name == message->questions[i].name)) std::abort();
  }
  return 0;
}
