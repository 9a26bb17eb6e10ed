// The server on an event loop the test drives, fed with crafted packets.
#include "internal/clientstack/server.h"

#include <gtest/gtest.h>

#include "internal/clientstack/packet_kit.h"

namespace tovik::clientstack {
namespace {

using namespace kit;
using namespace std::chrono_literals;

constexpr IPv4 kVirtual{10, 254, 79, 5};  // kit::kPeer
constexpr IPv4 kPublic{203, 0, 113, 7};   // kit::kOther

// The 127 addresses of the virtual subnet a run starts with.
std::vector<IPv4> virtual_peers() {
  std::vector<IPv4> peers;
  for (int i = 2; i <= 254; ++i) {
    if (i % 4 == 1 || i % 4 == 2) peers.push_back({10, 254, 79, static_cast<std::uint8_t>(i)});
  }
  return peers;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { open({kVirtual}, {443}, {53}); }

  void open(std::vector<IPv4> peers, std::vector<std::uint16_t> tcp_ports,
            std::vector<std::uint16_t> udp_ports) {
    auto made = Server::NewPorts(io.get_executor(), peers, tcp_ports, udp_ports);
    ASSERT_TRUE(made) << made.error().text();
    server = std::move(*made);
  }

  // Starts `op` on the loop; its result shows up once the loop has run it to the end.
  template <class T>
  std::shared_ptr<std::optional<T>> spawn(asio::awaitable<T> op) {
    auto result = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(op), [result](std::exception_ptr error, T value) {
      if (error) std::rethrow_exception(error);
      result->emplace(std::move(value));
    });
    return result;
  }

  // Runs the loop until `op` finishes; nullopt (and a failure) when it does not within 2 s.
  template <class T>
  std::optional<T> await(asio::awaitable<T> op) {
    std::shared_ptr<std::optional<T>> result = spawn(std::move(op));
    for (int i = 0; i < 400 && !*result; ++i) {
      io.restart();
      io.run_for(5ms);
    }
    if (!*result) ADD_FAILURE() << "the operation did not finish";
    return std::move(*result);
  }

  // Runs every handler that is ready now.
  void settle() {
    io.restart();
    io.poll();
  }

  // The next packet the stack sends, taken apart.
  Parsed outbound() {
    auto [ctx, cancel] = base::with_timeout(base::Context::background(), 2s);
    std::optional<base::Result<Packet>> packet = await(server->ReadOutbound(ctx));
    if (!packet || !*packet) {
      ADD_FAILURE() << "no outbound packet";
      return {};
    }
    return parse(**packet);
  }

  // Whether a packet waits, without waiting for one.
  bool outbound_waiting() {
    auto [ctx, cancel] = base::with_cancel(base::Context::background());
    cancel();
    std::optional<base::Result<Packet>> packet = await(server->ReadOutbound(ctx));
    return packet && *packet;
  }

  // A three-way handshake to (local, port) from the application's `app_port`; returns the
  // application's next sequence number and the stack's.
  std::pair<std::uint32_t, std::uint32_t> handshake(std::uint32_t local, std::uint16_t port,
                                                    std::uint16_t app_port = 40000) {
    server->InjectIPv4(tcp(kApp, local,
                           {.source_port = app_port,
                            .destination_port = port,
                            .seq = 100,
                            .flags = kSYN,
                            .mss = 1460}));
    Parsed synack = outbound();
    EXPECT_EQ(synack.flags, kSYN | kACK);
    EXPECT_EQ(synack.source, local);
    EXPECT_EQ(synack.source_port, port);
    server->InjectIPv4(tcp(kApp, local,
                           {.source_port = app_port,
                            .destination_port = port,
                            .seq = 101,
                            .ack = synack.seq + 1,
                            .flags = kACK}));
    return {101, synack.seq + 1};
  }

  asio::io_context io;
  std::unique_ptr<Server> server;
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
    auto made = Server::NewPorts(io.get_executor(), c.peers, c.tcp, c.udp);
    if (!c.error) {
      EXPECT_TRUE(made) << c.name;
      continue;
    }
    ASSERT_FALSE(made) << c.name;
    EXPECT_EQ(made.error().text(), c.error) << c.name;
  }
}

TEST_F(ServerTest, AddIPv4Peer) {
  for (IPv4 invalid : {IPv4{127, 0, 0, 1}, IPv4{127, 9, 9, 9}, IPv4{0, 0, 0, 0}, IPv4{239, 1, 2, 3},
                       IPv4{224, 0, 0, 1}, IPv4{239, 255, 255, 255}}) {
    auto added = server->AddIPv4Peer(invalid);
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().text(), "clientstack: invalid IPv4 peer");
  }
  EXPECT_EQ(server->peer_count(), 1u);
  EXPECT_TRUE(server->AddIPv4Peer(kVirtual)) << "present already";
  EXPECT_EQ(server->peer_count(), 1u);
  EXPECT_EQ(server->udp_socket_count(), 1u) << "no second socket";
  EXPECT_TRUE(server->AddIPv4Peer(kPublic));
  EXPECT_EQ(server->peer_count(), 2u);
  EXPECT_EQ(server->udp_socket_count(), 2u) << "every configured UDP port on the new peer";
}

TEST_F(ServerTest, PeerLimitCountsTheInitialPeers) {
  open(virtual_peers(), {443}, {53, 443});
  ASSERT_EQ(server->peer_count(), 127u);
  for (std::uint32_t i = 0; i < 385; ++i) {
    IPv4 peer{198, 18, static_cast<std::uint8_t>(i / 250), static_cast<std::uint8_t>(1 + i % 250)};
    ASSERT_TRUE(server->EnsureIPv4Transport(peer, kProtoTCP, 443)) << i;
  }
  EXPECT_EQ(server->peer_count(), kMaxPeers);
  auto refused = server->AddIPv4Peer({198, 19, 0, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "clientstack: protected peer limit reached");
  auto through_transport = server->EnsureIPv4Transport({198, 19, 0, 1}, kProtoUDP, 53);
  ASSERT_FALSE(through_transport);
  EXPECT_EQ(through_transport.error().text(), "clientstack: protected peer limit reached");
  EXPECT_TRUE(server->AddIPv4Peer({10, 254, 79, 2})) << "a held peer is still fine";
  EXPECT_EQ(server->udp_socket_count(), 2 * kMaxPeers);
}

TEST_F(ServerTest, EnsureIPv4TransportRefusals) {
  auto zero = server->EnsureIPv4Transport(kPublic, kProtoTCP, 0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text(), "clientstack: zero destination port");
  EXPECT_EQ(server->peer_count(), 1u) << "refused before the peer is added";

  auto icmp = server->EnsureIPv4Transport(kPublic, 1, 8);
  ASSERT_FALSE(icmp);
  EXPECT_EQ(icmp.error().text(), "clientstack: unsupported transport protocol");
  EXPECT_EQ(server->peer_count(), 2u) << "the peer stays added";

  auto invalid = server->EnsureIPv4Transport({127, 0, 0, 1}, kProtoTCP, 80);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().text(), "clientstack: invalid IPv4 peer");
}

TEST_F(ServerTest, TCPPortLimit) {
  open({kVirtual}, {80, 443}, {53});
  for (std::uint16_t port = 1000; port < 1000 + kMaxTCPPorts - 2; ++port) {
    ASSERT_TRUE(server->EnsureIPv4Transport(kVirtual, kProtoTCP, port)) << port;
  }
  auto refused = server->EnsureIPv4Transport(kVirtual, kProtoTCP, 9999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "clientstack: TCP port limit reached");
  EXPECT_TRUE(server->EnsureIPv4Transport(kPublic, kProtoTCP, 443)) << "a port that listens";
}

TEST_F(ServerTest, UDPSocketLimit) {
  for (std::uint16_t port = 1000; port < 1000 + kMaxUDPSockets - 1; ++port) {
    ASSERT_TRUE(server->EnsureIPv4Transport(kVirtual, kProtoUDP, port)) << port;
  }
  ASSERT_EQ(server->udp_socket_count(), kMaxUDPSockets);
  auto refused = server->EnsureIPv4Transport(kVirtual, kProtoUDP, 9999);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "clientstack: UDP socket limit reached");
  EXPECT_TRUE(server->EnsureIPv4Transport(kVirtual, kProtoUDP, 1000)) << "a socket that exists";
  EXPECT_TRUE(server->AddIPv4Peer(kPublic)) << "a new peer's own sockets are never refused";
  EXPECT_EQ(server->udp_socket_count(), kMaxUDPSockets + 1);
}

TEST_F(ServerTest, ListenerOpenedForOnePeerServesEveryPeer) {
  ASSERT_TRUE(server->EnsureIPv4Transport(kVirtual, kProtoTCP, 8080));
  ASSERT_TRUE(server->AddIPv4Peer(kPublic));
  std::vector<std::shared_ptr<TCPConn>> open;
  for (std::uint32_t local : {kPeer, kOther}) {
    handshake(local, 8080, static_cast<std::uint16_t>(local & 0xffff));
    auto accepted = await(server->AcceptTCP());
    ASSERT_TRUE(accepted && *accepted);
    open.push_back(**accepted);
    EXPECT_EQ((**accepted)->LocalAddr().addr, base::IPAddr::v4(local));
    EXPECT_EQ((**accepted)->LocalAddr().port, 8080);
    EXPECT_EQ((**accepted)->RemoteAddr().addr, base::IPAddr::v4(kApp));
  }
  server->InjectIPv4(tcp(kApp, 0xcb007108, {.destination_port = 8080, .seq = 1, .flags = kSYN}));
  EXPECT_FALSE(outbound_waiting()) << "an address the server does not hold gets nothing";
}

TEST_F(ServerTest, ConnectionCarriesBytesBothWaysWithHalfClose) {
  auto [seq, ack] = handshake(kPeer, 443);
  auto accepted = await(server->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> conn = **accepted;

  std::vector<std::uint8_t> request = pattern(300, 1);
  server->InjectIPv4(
      tcp(kApp, kPeer, {.seq = seq, .ack = ack, .flags = kACK | kFIN | kPSH, .payload = request}));
  std::vector<std::uint8_t> buffer(1000);
  auto n = await(conn->Read(buffer));
  ASSERT_TRUE(n && *n);
  EXPECT_EQ(std::vector(buffer.begin(), buffer.begin() + **n), request);
  auto end = await(conn->Read(buffer));
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, 0u) << "the application finished its side";
  Parsed ack_of_fin = outbound();
  EXPECT_EQ(ack_of_fin.ack, seq + 301);

  std::vector<std::uint8_t> reply = pattern(2000, 2);
  auto written = await(conn->Write(reply));
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE(conn->CloseWrite());
  std::vector<std::uint8_t> carried;
  bool fin = false;
  while (!fin) {
    Parsed p = outbound();
    ASSERT_EQ(p.protocol, kProtoTCP);
    carried.insert(carried.end(), p.data.begin(), p.data.end());
    fin = (p.flags & kFIN) != 0;
  }
  EXPECT_EQ(carried, reply);
  auto after = await(conn->Write(reply));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->error().text(), "broken pipe");
}

TEST_F(ServerTest, ReadDeadline) {
  handshake(kPeer, 443);
  auto accepted = await(server->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> conn = **accepted;
  conn->SetReadDeadline(Clock::now() + 20ms);
  std::vector<std::uint8_t> buffer(10);
  auto n = await(conn->Read(buffer));
  ASSERT_TRUE(n);
  ASSERT_FALSE(*n);
  EXPECT_EQ(n->error().text(), "i/o timeout");
}

TEST_F(ServerTest, DatagramsBothWays) {
  std::vector<std::uint8_t> payload = pattern(700);
  server->InjectIPv4(udp(kApp, 5555, kPeer, 53, payload));
  server->InjectIPv4(udp(kApp, 5556, kPeer, 53, {}));
  auto first = await(server->ReadUDP(base::Context::background()));
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Payload, payload);
  EXPECT_EQ((*first)->Source.addr, base::IPAddr::v4(kApp));
  EXPECT_EQ((*first)->Source.port, 5555);
  EXPECT_EQ((*first)->Peer, kVirtual);
  EXPECT_EQ((*first)->Port, 53);
  auto empty = await(server->ReadUDP(base::Context::background()));
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->Payload.empty());

  auto sent = await(server->WriteUDP(payload, (*first)->Source, kVirtual, 53));
  ASSERT_TRUE(sent && *sent);
  Parsed reply = outbound();
  EXPECT_EQ(reply.source, kPeer);
  EXPECT_EQ(reply.source_port, 53);
  EXPECT_EQ(reply.destination, kApp);
  EXPECT_EQ(reply.destination_port, 5555);
  EXPECT_TRUE(reply.checksum_ok);
  EXPECT_EQ(reply.data, payload);

  auto unknown = await(server->WriteUDP(payload, (*first)->Source, kVirtual, 54));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->error().text(), "clientstack: unknown UDP peer");
}

TEST_F(ServerTest, LargestDatagramLeavesInFragments) {
  std::vector<std::uint8_t> payload = pattern(kMaxUDPPayload);
  auto sent = await(server->WriteUDP(payload, {base::IPAddr::v4(kApp), 5555}, kVirtual, 53));
  ASSERT_TRUE(sent && *sent);
  std::vector<std::uint8_t> whole;
  for (int i = 0; i < 45; ++i) {
    Parsed piece = outbound();
    EXPECT_EQ(piece.offset, whole.size());
    whole.insert(whole.end(), piece.ip_payload.begin(), piece.ip_payload.end());
  }
  EXPECT_FALSE(outbound_waiting());
  EXPECT_TRUE(transport_checksum_ok(kPeer, kApp, kProtoUDP, whole));
  EXPECT_EQ(std::vector(whole.begin() + 8, whole.end()), payload);
}

TEST_F(ServerTest, FullOutboundQueueHoldsWritersBack) {
  base::IPPort app{base::IPAddr::v4(kApp), 5555};
  std::vector<std::uint8_t> payload = pattern(100);
  for (std::size_t i = 0; i < kOutboundQueue; ++i) {
    auto sent = await(server->WriteUDP(payload, app, kVirtual, 53));
    ASSERT_TRUE(sent && *sent);
  }
  auto waiting = spawn(server->WriteUDP(payload, app, kVirtual, 53));
  settle();
  EXPECT_FALSE(*waiting) << "waits instead of dropping";
  outbound();
  settle();
  ASSERT_TRUE(*waiting);
  EXPECT_TRUE(**waiting);
  for (std::size_t i = 0; i < kOutboundQueue; ++i) outbound();
  EXPECT_FALSE(outbound_waiting()) << "every datagram went out once";
}

TEST_F(ServerTest, InjectIgnoresWhatIsNotIPv4) {
  Packet syn = tcp(kApp, kPeer, {.seq = 1, .flags = kSYN});
  server->InjectIPv4(std::span(syn).first(19));
  Packet v6 = syn;
  v6[0] = 0x60;
  server->InjectIPv4(v6);
  server->InjectIPv4({});
  EXPECT_FALSE(outbound_waiting());
}

TEST_F(ServerTest, ReadsEndWithTheirContext) {
  auto [ctx, cancel] = base::with_cancel(base::Context::background());
  auto packet = spawn(server->ReadOutbound(ctx));
  auto datagram = spawn(server->ReadUDP(ctx));
  settle();
  EXPECT_FALSE(*packet);
  cancel();
  for (int i = 0; i < 100 && !(*datagram && *packet); ++i) {
    io.restart();
    io.run_for(5ms);
  }
  ASSERT_TRUE(*packet && *datagram);
  EXPECT_EQ((*packet)->error().text(), "context canceled");
  EXPECT_EQ((*datagram)->error().text(), "context canceled");
}

TEST_F(ServerTest, CloseEndsEverything) {
  handshake(kPeer, 443, 40000);
  auto accepted = await(server->AcceptTCP());
  ASSERT_TRUE(accepted && *accepted);
  std::shared_ptr<TCPConn> in_use = **accepted;
  handshake(kPeer, 443, 40001);  // waits in the accept queue
  std::vector<std::uint8_t> buffer(10);
  auto reading = spawn(in_use->Read(buffer));
  settle();

  server->Close();
  server->Close();
  settle();
  ASSERT_TRUE(*reading);
  EXPECT_EQ((*reading)->error().text(), "use of closed network connection");

  const std::string closed = "use of closed network connection";
  auto accept = await(server->AcceptTCP());
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->error().text(), closed) << "the waiting connection was closed with the server";
  EXPECT_EQ(await(server->ReadUDP(base::Context::background()))->error().text(), closed);
  EXPECT_EQ(await(server->ReadOutbound(base::Context::background()))->error().text(), closed);
  EXPECT_EQ(server->AddIPv4Peer(kPublic).error().text(), closed);
  EXPECT_EQ(server->EnsureIPv4Transport(kVirtual, kProtoTCP, 443).error().text(), closed);
  auto write = await(server->WriteUDP(pattern(5), {base::IPAddr::v4(kApp), 1}, kVirtual, 53));
  ASSERT_TRUE(write);
  EXPECT_FALSE(*write) << "the socket is gone";
  server->InjectIPv4(tcp(kApp, kPeer, {.seq = 1, .flags = kSYN}));
}

TEST_F(ServerTest, CloseWakesAWaitingAccept) {
  auto accept = spawn(server->AcceptTCP());
  settle();
  EXPECT_FALSE(*accept);
  server->Close();
  settle();
  ASSERT_TRUE(*accept);
  EXPECT_EQ((*accept)->error().text(), "use of closed network connection");
}

}  // namespace
}  // namespace tovik::clientstack
