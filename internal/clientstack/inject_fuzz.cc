// Arbitrary packets into a server with listeners and sockets open, while applications on the stack
// side accept, echo and close; every packet the stack sends must be whole and correct. The input
// is a run of records: one byte of flags, a big-endian 16-bit length, then that many bytes of
// packet. The flags let the fuzzer get past what it cannot guess: the checksums, and the stack's
// random initial sequence number.
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/checksum.h"
#include "internal/clientstack/limits.h"
#include "internal/clientstack/server.h"
#include "internal/clientstack/wire.h"

using namespace tovik::clientstack;

namespace {

constexpr std::uint8_t kFixHeader = 0x01;     // total length and header checksum made right
constexpr std::uint8_t kFixTransport = 0x02;  // TCP or UDP checksum made right
constexpr std::uint8_t kAcknowledge = 0x04;   // TCP ack = the end of the stack's latest segment
constexpr std::uint8_t kCloseLatest = 0x08;   // the newest accepted connection is closed
constexpr std::uint8_t kAbortLatest = 0x10;   // ... or reset

struct World {
  asio::io_context io;
  std::unique_ptr<Server> server;
  std::vector<std::shared_ptr<TCPConn>> conns;
  std::uint32_t next_ack = 0;
};

void Fix(std::vector<std::uint8_t>& p, std::uint8_t flags, const World& world) {
  const IPv4View ip = ParseIpv4(p);
  if (ip.fault == IPv4Fault::kNotIPv4 || ip.fault == IPv4Fault::kHeaderLength) return;
  const std::size_t header = ip.header.size();
  if (flags & kFixHeader) Store16(&p[2], static_cast<std::uint16_t>(p.size()));
  std::span<std::uint8_t> segment = std::span(p).subspan(header);
  bool tcp = ip.protocol == kProtoTCP && segment.size() >= kTCPHeaderSize;
  bool udp = ip.protocol == kProtoUDP && segment.size() >= kUDPHeaderSize;
  if ((flags & kAcknowledge) && tcp) Store32(&segment[8], world.next_ack);
  if ((flags & kFixTransport) && (tcp || udp)) {
    std::size_t at = tcp ? 16 : 6;
    Store16(&segment[at], 0);
    std::uint64_t sum =
        tovik::base::PseudoHeaderSum(ip.source, ip.destination, ip.protocol, segment.size());
    Store16(&segment[at], tovik::base::ChecksumFinish(tovik::base::ChecksumAdd(sum, segment)));
  }
  if (flags & kFixHeader) {
    Store16(&p[10], 0);
    Store16(&p[10],
            tovik::base::ChecksumFinish(tovik::base::ChecksumAdd(0, std::span(p).first(header))));
  }
}

asio::awaitable<void> Echo(std::shared_ptr<TCPConn> conn) {
  std::vector<std::uint8_t> buffer(4096);
  while (true) {
    auto n = co_await conn->Read(buffer);
    if (!n || *n == 0) break;
    if (!co_await conn->Write(std::span(buffer).first(*n))) break;
  }
  (void)conn->CloseWrite();
}

asio::awaitable<void> AcceptAll(World& world) {
  while (true) {
    auto conn = co_await world.server->AcceptTCP();
    if (!conn) co_return;
    world.conns.push_back(*conn);
    asio::co_spawn(world.io, Echo(*conn), asio::detached);
  }
}

asio::awaitable<void> EchoUdp(World& world) {
  const tovik::loop::CancelWatch never_canceled(tovik::base::Context::Background(),
                                                world.io.get_executor());
  while (true) {
    auto datagram = co_await world.server->ReadUDP(never_canceled);
    if (!datagram) co_return;
    (void)co_await world.server->WriteUDP(datagram->payload, datagram->source, datagram->peer,
                                          datagram->port);
  }
}

asio::awaitable<void> Drain(World& world) {
  const tovik::loop::CancelWatch never_canceled(tovik::base::Context::Background(),
                                                world.io.get_executor());
  while (true) {
    auto packet = co_await world.server->ReadOutbound(never_canceled);
    if (!packet) co_return;
    // Whatever the input, the stack sends only whole, correct packets that fit the MTU.
    const IPv4View ip = ParseIpv4(*packet);
    if (packet->size() > kMTU || !ip.Intact() ||
        ip.payload.size() + kIPv4HeaderSize != packet->size()) {
      std::abort();
    }
    if (ip.protocol == kProtoTCP) {
      TCPSegment segment;
      if (!ParseTcp(ip, segment)) std::abort();
      world.next_ack = segment.seq + static_cast<std::uint32_t>(segment.Length());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World world;
  const IPv4 peers[] = {{10, 254, 79, 5}, {203, 0, 113, 7}};
  const std::uint16_t tcp_ports[] = {443, 8080};
  const std::uint16_t udp_ports[] = {53};
  auto made = Server::NewPorts(world.io.get_executor(), peers, tcp_ports, udp_ports);
  if (!made) std::abort();
  world.server = std::move(*made);
  asio::co_spawn(world.io, AcceptAll(world), asio::detached);
  asio::co_spawn(world.io, EchoUdp(world), asio::detached);
  asio::co_spawn(world.io, Drain(world), asio::detached);

  std::span<const std::uint8_t> input(data, size);
  while (input.size() >= 3) {
    std::uint8_t flags = input[0];
    std::size_t length = std::min<std::size_t>(Load16(&input[1]), input.size() - 3);
    std::vector<std::uint8_t> packet(input.begin() + 3, input.begin() + 3 + length);
    input = input.subspan(3 + length);
    Fix(packet, flags, world);
    world.server->InjectIPv4(packet);
    if (!world.conns.empty() && (flags & kCloseLatest)) world.conns.back()->Close();
    if (!world.conns.empty() && (flags & kAbortLatest)) world.conns.back()->Abort();
    world.io.restart();
    world.io.poll();
  }
  world.server->Close();
  world.io.restart();
  world.io.poll();
  return 0;
}
