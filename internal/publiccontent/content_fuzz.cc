// Public content from the network: decoding and every check run on any bytes, and content that
// passes writes back to text that decodes and passes again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/publiccontent/content.h"

using namespace tovik::publiccontent;
namespace json = tovik::base::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)ValidHTTPSURL(text, false);
  (void)ValidHTTPSURL(text, true);
  (void)ValidVersion(text);
  auto value = json::ReadOne(text);
  if (!value) return 0;
  Content content;
  if (!Decode(*value, content) || !Validate(content)) return 0;
  json::Writer w;
  Write(w, content);
  auto again = json::ReadOne(w.Text());
  Content second;
  if (!again || !Decode(*again, second) || !(second == content) || !Validate(second)) std::abort();
  return 0;
}
