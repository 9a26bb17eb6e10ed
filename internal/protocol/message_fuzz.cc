// Whatever decodes as a message or a UDP datagram encodes again, and the encoding decodes to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "internal/protocol/message.h"
#include "internal/protocol/udp.h"

using namespace tovik::protocol;

namespace {

void MessageRoundTrip(const Frame& frame) {
  auto message = UnmarshalMessage(frame);
  if (!message) return;
  auto again = MarshalMessage(*message);
  // Escaping may make a body near the limit too large to send; nothing else may fail.
  if (!again) {
    if (again.error() == kErrPayloadTooLarge) return;
    std::abort();
  }
  if (again->type != frame.type) std::abort();
  auto back = UnmarshalMessage(*again);
  if (!back || *back != *message) std::abort();
}

void UdpRoundTrip(const Frame& frame) {
  auto data = UnmarshalUDPData(frame);
  if (!data) return;
  if (data->session_id.size() != 32 || data->flow_id == 0) std::abort();
  auto again = MarshalUDPData(*data);
  if (data->payload.size() > kMaxSentDatagram) {
    if (again) std::abort();
    return;
  }
  if (!again || *again != frame) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte is the frame type, the rest the payload.
  const Frame frame{static_cast<Type>(data[0]), Bytes(data + 1, data + size)};
  MessageRoundTrip(frame);
  UdpRoundTrip(frame);
  return 0;
}
