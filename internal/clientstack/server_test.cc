// The server on an event loop the test drives, fed with crafted packets.
#include "internal/clientstack/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/clientstack/packet_kit.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

constexpr IPv4 kVirtual{10, 254, 79, 5};  // kit::kPeer
constexpr IPv4 kPublic{203, 0, 113, 7};   // kit::kOther

// The 127 addresses of the virtual subnet a run starts with.
std::vector<IPv4> VirtualPeers() {
  std::vector<IPv4> peers;
  for (int i = 2; i <= 254; ++i) {
    if (i % 4 == 1 || i % 4 == 2) peers.push_back({10, 254, 79, static_cast<std::uint8_t>(i)});
  }
  return peers;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Open({kVirtual}, {443}, {53}); }

  void Open(std::vector<IPv4> peers, std::vector<std::uint16_t> tcp_ports,
            std::vector<std::uint16_t> udp_ports) {
    auto made = Server::NewPorts(io_.get_executor(), peers, tcp_ports, udp_ports);
    ASSERT_TRUE(made) << made.error().Text();
    server_ = std::move(*made);
  }

  // Starts `op` on the loop; its result shows up once the loop has run it to the end.
  template <class T>
  std::shared_ptr<std::optional<T>> Spawn(asio::awaitable<T> op) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io_, std::move(op), [result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result->emplace(std::move(value));
    });
    return result;
  }

  // Runs the loop until `op` finishes; nullopt (and a failure) when it does not within 2 s.
  template <class T>
  std::optional<T> Await(asio::awaitable<T> op) {
    std::shared_ptr<std::optional<T>> result = Spawn(std::move(op));
    for (int i = 0; i < 400 && !*result; ++i) {
      io_.restart();
      io_.run_for(5ms);
    }
    if (!*result) ADD_FAILURE() << "the operation did not finish";
    return std::move(*result);
  }

  // Runs every handler that is ready now.
  void Settle() {
    io_.restart();
    io_.poll();
  }

  // The next packet the stack sends, taken apart.
  Parsed Outbound() {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 2s);
    const loop::CancelWatch watch(ctx, io_.get_executor());
    std::optional<base::Result<Packet>> packet = Await(server_->ReadOutbound(watch));
    if (!packet || !*packet) {
      ADD_FAILURE() << "no outbound packet";
      return {};
    }
    return Parse(**packet);
  }

  // Whether a packet waits, without waiting for one.
  bool OutboundWaiting() {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    const loop::CancelWatch watch(ctx, io_.get_executor());
    std::optional<base::Result<Packet>> packet = Await(server_->ReadOutbound(watch));
    return packet && *packet;
  }

  // A three-way handshake to (local, port) from the application's `app_port`; returns the
  // application's next sequence number and the stack's.
  std::pair<std::uint32_t, std::uint32_t> Handshake(std::uint32_t local, std::uint16_t port,
                                                    std::uint16_t app_port = 40000) {
    server_->InjectIPv4(Tcp(kApp, local,
                            {.source_port = app_port,
                             .destination_port = port,
                             .seq = 100,
                             .flags = kSYN,
                             .mss = 1460}));
    Parsed synack = Outbound();
    EXPECT_EQ(synack.flags, kSYN | kACK);
    EXPECT_EQ(synack.source, local);
    EXPECT_EQ(synack.source_port, port);
    server_->InjectIPv4(Tcp(kApp, local,
                            {.source_port = app_port,
                             .destination_port = port,
                             .seq = 101,
                             .ack = synack.seq + 1,
                             .flags = kACK}));
    return {101, synack.seq + 1};
  }

  asio::io_context io_;
  const loop::CancelWatch never_canceled_{base::Context::Background(), io_.get_executor()};
  std::unique_ptr<Server> server_;
};

TEST_F(ServerTest, NewPortsRefusals) {
  const IPv4 a{10, 254, 79, 5}, b{10, 254, 79, 6};
  struct Case {
    const char* name;
    std::vector<IPv4> peers;
    std::vector<std::uint16_t> tcp, udp;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"no peers", {}, {443}, {53}, "clientstack: peers and TCP/UDP ports are required"},
      {"no TCP ports", {a}, {}, {53}, "clientstack: peers and TCP/UDP ports are required"},
      {"no UDP ports", {a}, {443}, {}, "clientstack: peers and TCP/UDP ports are required"},
      {"TCP port twice",
       {a},
       {443, 80, 443},
       {53},
       "clientstack: TCP/UDP ports must be unique and nonzero"},
      {"TCP port 0", {a}, {0}, {53}, "clientstack: TCP/UDP ports must be unique and nonzero"},
      {"UDP port twice",
       {a},
       {443},
       {53, 53},
       "clientstack: TCP/UDP ports must be unique and nonzero"},
      {"UDP port 0", {a}, {443}, {53, 0}, "clientstack: TCP/UDP ports must be unique and nonzero"},
      {"one port in both lists", {a, b}, {443}, {443}, nullptr},
      {"peer twice", {a, b, a}, {443}, {53}, "clientstack: duplicate peer"},
      {"loopback peer", {a, {127, 0, 0, 1}}, {443}, {53}, "clientstack: invalid IPv4 peer"},
  };
  for (const Case& c : cases) {
    auto made = Server::NewPorts(io_.get_executor(), c.peers, c.tcp, c.udp);
    if (!c.error) {
      EXPECT_TRUE(made) << c.name;
      continue;
    }
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().Text(), c.error) << c.name;
  }
}

TEST_F(ServerTest, AddIPv4Peer) {
  for (IPv4 invalid : {IPv4{127, 0, 0, 1}, IPv4{127, 9, 9, 9}, IPv4{0, 0, 0, 0}, IPv4{239, 1, 2, 3},
                       IPv4{224, 0, 0, 1}, IPv4{239, 255, 255, 255}}) {
    auto added = server_->AddIPv4Peer(invalid);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().Text(), "clientstack: invalid IPv4 peer");
  }
  EXPECT_EQ(server_->PeerCount(), 1u);
  EXPECT_TRUE(server_->AddIPv4Peer(kVirtual)) << "present already";
  EXPECT_EQ(server_->PeerCount(), 1u);
  EXPECT_EQ(server_->UdpSocketCount(), 1u) << "no second socket";
  EXPECT_TRUE(server_->AddIPv4Peer(kPublic));
  EXPECT_EQ(server_->PeerCount(), 2u);
  EXPECT_EQ(server_->UdpSocketCount(), 2u) << "every configured UDP port on the new peer";
}

TEST_F(ServerTest, PeerLimitCountsTheInitialPeers) {
  Open(VirtualPeers(), {443}, {53, 443});
  ASSERT_EQ(server_->PeerCount(), 127u);
  for (std::uint32_t i = 0; i < 385; ++i) {
    IPv4 peer{198, 18, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)};
    ASSERT_TRUE(server_->EnsureIPv4Transport(peer, kProtoTCP, 443)) << i;
  }
  EXPECT_EQ(server_->PeerCount(), kMaxPeers);
  auto refused = server_->AddIPv4Peer({198, 19, 0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "clientstack: protected peer limit reached");
  auto through_transport = server_->EnsureIPv4Transport({198, 19, 0, 1}, kProtoUDP, 53);
  ASSERT_FALSE(through_transport);
  EXPECT_EQ(through_transport.error().Text(), "clientstack: protected peer limit reached");
  EXPECT_TRUE(server_->AddIPv4Peer({10, 254, 79, 2})) << "a held peer is still fine";
  EXPECT_EQ(server_->UdpSocketCount(), 2 * kMaxPeers);
}

TEST_F(ServerTest, EnsureIPv4TransportRefusals) {
  auto zero = server_->EnsureIPv4Transport(kPublic, kProtoTCP, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "clientstack: zero destination port");
  EXPECT_EQ(server_->PeerCount(), 1u) << "refused before the peer is added";

  auto icmp = server_->EnsureIPv4Transport(kPublic, 1, 8);
  ASSERT_FALSE(icmp);
  EXPECT_EQ(icmp.error().Text(), "clientstack: unsupported transport protocol");
  EXPECT_EQ(server_->PeerCount(), 2u) << "the peer stays added";

  auto invalid = server_->EnsureIPv4Transport({127, 0, 0, 1}, kProtoTCP, 80);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().Text(), "clientstack: invalid IPv4 peer");
}

TEST_F(ServerTest, TCPPortLimit) {
  Open({kVirtual}, {80, 443}, {53});
  for (std::uint16_t port = 1000; port < 1000 + kMaxTCPPorts - 2; ++port) {
    ASSERT_TRUE(server_->EnsureIPv4Transport(kVirtual, kProtoTCP, port)) << port;
  }
  auto refused = server_->EnsureIPv4Transport(kVirtual, kProtoTCP, 9999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "clientstack: TCP port limit reached");
  EXPECT_TRUE(server_->EnsureIPv4Transport(kPublic, kProtoTCP, 443)) << "a port that listens";
}

TEST_F(ServerTest, UDPSocketLimit) {
  for (std::uint16_t port = 1000; port < 1000 + kMaxUDPSockets - 1; ++port) {
    ASSERT_TRUE(server_->EnsureIPv4Transport(kVirtual, kProtoUDP, port)) << port;
  }
  ASSERT_EQ(server_->UdpSocketCount(), kMaxUDPSockets);
  auto refused = server_->EnsureIPv4Transport(kVirtual, kProtoUDP, 9999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "clientstack: UDP socket limit reached");
  EXPECT_TRUE(server_->EnsureIPv4Transport(kVirtual, kProtoUDP, 1000)) << "a socket that exists";
  EXPECT_TRUE(server_->AddIPv4Peer(kPublic)) << "a new peer's own sockets are never refused";
  EXPECT_EQ(server_->UdpSocketCount(), kMaxUDPSockets + 1);
}

TEST_F(ServerTest, ListenerOpenedForOnePeerServesEveryPeer) {
  ASSERT_TRUE(server_->EnsureIPv4Transport(kVirtual, kProtoTCP, 8080));
  ASSERT_TRUE(server_->AddIPv4Peer(kPublic));
  std::vector<std::shared_ptr<TCPConn>> open;
  for (std::uint32_t local : {kPeer, kOther}) {
    Handshake(local, 8080, static_cast<std::uint16_t>(local & 0xffff));
    auto accepted = Await(server_->AcceptTCP());
    ASSERT_TRUE(accepted && *accepted);
    open.push_back(**accepted);
    EXPECT_EQ((**accepted)->LocalAddr().addr, base::IPAddr::V4(local));
    EXPECT_EQ((**accepted)->LocalAddr().port, 8080);
    EXPECT_EQ((**accepted)->RemoteAddr().addr, base::IPAddr::V4(kApp));
  }
  server_->InjectIPv4(Tcp(kApp, 0xcb007108, {.destination_port = 8080, .seq = 1, .flags = kSYN}));
  EXPECT_FALSE(OutboundWaiting()) << "an address the server does not hold gets nothing";
}

TEST_F(ServerTest, ConnectionCarriesBytesBothWaysWithHalfClose) {
  auto [seq, ack] = Handshake(kPeer, 443);
  auto accepted = Await(server_->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> conn = **accepted;

  std::vector<std::uint8_t> request = Pattern(300, 1);
  server_->InjectIPv4(
      Tcp(kApp, kPeer, {.seq = seq, .ack = ack, .flags = kACK | kFIN | kPSH, .payload = request}));
  std::vector<std::uint8_t> buffer(1000);
  auto n = Await(conn->Read(buffer));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + **n), request);
  auto end = Await(conn->Read(buffer));
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u) << "the application finished its side";
  Parsed ack_of_fin = Outbound();
  EXPECT_EQ(ack_of_fin.ack, seq + 301);

  std::vector<std::uint8_t> reply = Pattern(2000, 2);
  auto written = Await(conn->Write(reply));
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(conn->CloseWrite());
  std::vector<std::uint8_t> carried;
  bool fin = false;
  while (!fin) {
    Parsed p = Outbound();
    ASSERT_EQ(p.protocol, kProtoTCP);
    carried.insert(carried.end(), p.data.begin(), p.data.end());
    fin = (p.flags & kFIN) != 0;
  }
  EXPECT_EQ(carried, reply);
  auto after = Await(conn->Write(reply));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error().Text(), "broken pipe");
}

TEST_F(ServerTest, ReadDeadline) {
  Handshake(kPeer, 443);
  auto accepted = Await(server_->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> conn = **accepted;
  conn->SetReadDeadline(Clock::now() + 20ms);
  std::vector<std::uint8_t> buffer(10);
  auto n = Await(conn->Read(buffer));
  ASSERT_TRUE(n);
  ASSERT_FALSE(*n);
  EXPECT_EQ(n->error().Text(), "i/o timeout");
}

TEST_F(ServerTest, DatagramsBothWays) {
  std::vector<std::uint8_t> payload = Pattern(700);
  server_->InjectIPv4(Udp(kApp, 5555, kPeer, 53, payload));
  server_->InjectIPv4(Udp(kApp, 5556, kPeer, 53, {}));
  auto first = Await(server_->ReadUDP(never_canceled_));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->payload, payload);
  EXPECT_EQ((*first)->source.addr, base::IPAddr::V4(kApp));
  EXPECT_EQ((*first)->source.port, 5555);
  EXPECT_EQ((*first)->peer, kVirtual);
  EXPECT_EQ((*first)->port, 53);
  auto empty = Await(server_->ReadUDP(never_canceled_));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->payload.empty());

  auto sent = Await(server_->WriteUDP(payload, (*first)->source, kVirtual, 53));
  ASSERT_TRUE(sent && *sent);
  Parsed reply = Outbound();
  EXPECT_EQ(reply.source, kPeer);
  EXPECT_EQ(reply.source_port, 53);
  EXPECT_EQ(reply.destination, kApp);
  EXPECT_EQ(reply.destination_port, 5555);
  EXPECT_TRUE(reply.checksum_ok);
  EXPECT_EQ(reply.data, payload);

  auto unknown = Await(server_->WriteUDP(payload, (*first)->source, kVirtual, 54));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error().Text(), "clientstack: unknown UDP peer");
}

TEST_F(ServerTest, LargestDatagramLeavesInFragments) {
  std::vector<std::uint8_t> payload = Pattern(kMaxUDPPayload);
  auto sent = Await(server_->WriteUDP(payload, {base::IPAddr::V4(kApp), 5555}, kVirtual, 53));
  ASSERT_TRUE(sent && *sent);
  std::vector<std::uint8_t> whole;
  for (int i = 0; i < 45; ++i) {
    Parsed piece = Outbound();
    EXPECT_EQ(piece.offset, whole.size());
    whole.insert(whole.end(), piece.ip_payload.begin(), piece.ip_payload.end());
  }
  EXPECT_FALSE(OutboundWaiting());
  EXPECT_TRUE(TransportChecksumOk(kPeer, kApp, kProtoUDP, whole));
  EXPECT_EQ(std::vector(whole.begin() + 8, whole.end()), payload);
}

TEST_F(ServerTest, FullOutboundQueueHoldsWritersBack) {
  base::IPPort app{base::IPAddr::V4(kApp), 5555};
  std::vector<std::uint8_t> payload = Pattern(100);
  for (std::size_t i = 0; i < kOutboundQueue; ++i) {
    auto sent = Await(server_->WriteUDP(payload, app, kVirtual, 53));
    ASSERT_TRUE(sent && *sent);
  }
  auto waiting = Spawn(server_->WriteUDP(payload, app, kVirtual, 53));
  Settle();
  EXPECT_FALSE(*waiting) << "waits instead of dropping";
  Outbound();
  Settle();
  ASSERT_TRUE(*waiting);
  EXPECT_TRUE(**waiting);
  for (std::size_t i = 0; i < kOutboundQueue; ++i) Outbound();
  EXPECT_FALSE(OutboundWaiting()) << "every datagram went out once";
}

TEST_F(ServerTest, InjectIgnoresWhatIsNotIPv4) {
  Packet syn = Tcp(kApp, kPeer, {.seq = 1, .flags = kSYN});
  server_->InjectIPv4(std::span(syn).first(19));
  Packet v6 = syn;
  v6[0] = 0x60;
  server_->InjectIPv4(v6);
  server_->InjectIPv4({});
  EXPECT_FALSE(OutboundWaiting());
}

TEST_F(ServerTest, ReadsEndWithTheirContext) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const loop::CancelWatch watch(ctx, io_.get_executor());
  auto packet = Spawn(server_->ReadOutbound(watch));
  auto datagram = Spawn(server_->ReadUDP(watch));
  Settle();
  EXPECT_FALSE(*packet);
  cancel();
  for (int i = 0; i < 100 && !(*datagram && *packet); ++i) {
    io_.restart();
    io_.run_for(5ms);
  }
  ASSERT_TRUE(*packet && *datagram);
  EXPECT_EQ((*packet)->error().Text(), "context canceled");
  EXPECT_EQ((*datagram)->error().Text(), "context canceled");
}

TEST_F(ServerTest, ReadOutboundEndsWithACancelFromAnotherThread) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  const loop::CancelWatch watch(ctx, io_.get_executor());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto packet = Await(server_->ReadOutbound(watch));
  canceller.join();
  ASSERT_TRUE(packet && !*packet);
  EXPECT_EQ(packet->error().Text(), "context canceled");
}

TEST_F(ServerTest, CloseEndsEverything) {
  Handshake(kPeer, 443, 40000);
  auto accepted = Await(server_->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> in_use = **accepted;
  Handshake(kPeer, 443, 40001);  // waits in the accept queue
  std::vector<std::uint8_t> buffer(10);
  auto reading = Spawn(in_use->Read(buffer));
  Settle();

  server_->Close();
  server_->Close();
  Settle();
  ASSERT_TRUE(*reading);
  EXPECT_EQ((*reading)->error().Text(), "use of closed network connection");

  const std::string closed = "use of closed network connection";
  auto accept = Await(server_->AcceptTCP());
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->error().Text(), closed) << "the waiting connection was closed with the server";
  EXPECT_EQ(Await(server_->ReadUDP(never_canceled_))->error().Text(), closed);
  EXPECT_EQ(Await(server_->ReadOutbound(never_canceled_))->error().Text(), closed);
  EXPECT_EQ(server_->AddIPv4Peer(kPublic).error().Text(), closed);
  EXPECT_EQ(server_->EnsureIPv4Transport(kVirtual, kProtoTCP, 443).error().Text(), closed);
  auto write = Await(server_->WriteUDP(Pattern(5), {base::IPAddr::V4(kApp), 1}, kVirtual, 53));
  ASSERT_TRUE(write);
  EXPECT_FALSE(*write) << "the socket is gone";
  server_->InjectIPv4(Tcp(kApp, kPeer, {.seq = 1, .flags = kSYN}));
}

TEST_F(ServerTest, CloseWakesAWaitingAccept) {
  auto accept = Spawn(server_->AcceptTCP());
  Settle();
  EXPECT_FALSE(*accept);
  server_->Close();
  Settle();
  ASSERT_TRUE(*accept);
  EXPECT_EQ((*accept)->error().Text(), "use of closed network connection");
}

}  // namespace
}  // namespace tovik::clientstack
