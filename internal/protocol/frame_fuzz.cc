// ReadFrame and FrameDecoder must agree on every stream: the same frames, then the same error, and
// every frame must marshal back to exactly the bytes it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "internal/protocol/frame.h"

using namespace tovik::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the decoder gets the stream: in pieces of 1 to 256 bytes.
  const std::size_t piece = std::size_t{data[0]} + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  BytesReader reader(stream);
  FrameDecoder decoder;
  std::span<const std::uint8_t> rest = stream;
  std::size_t offset = 0;
  for (;;) {
    auto read = ReadFrame(reader);
    std::optional<Frame> decoded;
    std::optional<tovik::base::Error> decoder_error;
    while (!decoded) {
      if (rest.empty()) {
        decoder_error = decoder.End();
        break;
      }
      auto used = decoder.Feed(rest.first(std::min(piece, rest.size())));
      if (!used) {
        decoder_error = used.error();
        break;
      }
      rest = rest.subspan(*used);
      decoded = decoder.Take();
    }
    if (!read) {
      if (decoded || decoder_error->Text() != read.error().Text()) std::abort();
      return 0;
    }
    if (!decoded || *decoded != *read) std::abort();
    auto bytes = MarshalFrame(*read);
    if (!bytes || bytes->size() > stream.size() - offset) std::abort();
    if (!std::equal(bytes->begin(), bytes->end(), stream.begin() + offset)) std::abort();
    offset += bytes->size();
  }
}
