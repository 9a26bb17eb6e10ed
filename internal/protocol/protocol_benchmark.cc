// Frame and message throughput on the paths every flow takes: a UDP datagram in and out, the open
// message of a TCP flow, and a frame arriving in QUIC-sized pieces.
#include <benchmark/benchmark.h>

#include "internal/protocol/message.h"
#include "internal/protocol/udp.h"

namespace tovik::protocol {
namespace {

const std::string kSession = "0123456789abcdef0123456789abcdef";

void BmUdpDataOut(benchmark::State& state) {
  // The datagram is built before the loop, so its allocation stays out of the timing.
  const UDPData data{kSession, 42, Bytes(state.range(0), 0x5a)};
  for (auto _ : state) {
    auto frame = MarshalUDPData(data);
    auto bytes = MarshalFrame(*frame);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BmUdpDataOut)->Arg(64)->Arg(1200)->Arg(kMaxSentDatagram);

void BmUdpDataIn(benchmark::State& state) {
  // Both dereferences rely on success: the session ID is lower-case hex-128, the flow ID is not 0,
  // and the sizes run from 64 to kMaxSentDatagram.
  const Bytes wire = *MarshalFrame(*MarshalUDPData({kSession, 42, Bytes(state.range(0), 0x5a)}));
  for (auto _ : state) {
    // A reader uses up its view, so each pass needs a new one over the same bytes.
    BytesReader in(wire);
    auto data = UnmarshalUDPData(*ReadFrame(in));
    benchmark::DoNotOptimize(data);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BmUdpDataIn)->Arg(64)->Arg(1200)->Arg(kMaxSentDatagram);

void BmDecoderInPieces(benchmark::State& state) {
  const Bytes wire = *MarshalFrame({Type::kUDPData, Bytes(65536, 1)});
  const std::size_t piece = state.range(0);
  for (auto _ : state) {
    FrameDecoder decoder;
    std::span<const std::uint8_t> rest(wire);
    std::optional<Frame> frame;
    while (!frame) {
      // Feed's count decides how far to advance, so bytes it did not take are offered again. The
      // min keeps first() inside the span when less than a whole piece is left.
      rest = rest.subspan(*decoder.Feed(rest.first(std::min(piece, rest.size()))));
      frame = decoder.Take();
    }
    benchmark::DoNotOptimize(frame);
  }
  // Counts the frame header as well, unlike the datagram benchmarks, which count the payload
  // alone.
  state.SetBytesProcessed(state.iterations() * wire.size());
}
BENCHMARK(BmDecoderInPieces)->Arg(1200)->Arg(16384);

// Copies kSession during start-up, so it has to stay below it: objects in one source file are
// initialised in order of definition.
const OpenTCP kOpen{kSession, 7, Target{"www.example.com", 443}, "rule-1", 5000};

void BmMarshalOpenTcp(benchmark::State& state) {
  for (auto _ : state) {
    auto frame = MarshalMessage(kOpen);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BmMarshalOpenTcp);

void BmUnmarshalOpenTcp(benchmark::State& state) {
  const Frame frame = *MarshalMessage(kOpen);
  for (auto _ : state) {
    auto message = UnmarshalMessage(frame);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BmUnmarshalOpenTcp);

}  // namespace
}  // namespace tovik::protocol

BENCHMARK_MAIN();
