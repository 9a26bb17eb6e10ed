#include "internal/clientstack/server.h"

#include <algorithm>
#include <unordered_set>

namespace tovik::clientstack {
namespace detail {

base::IPPort IpPort(Endpoint e) { return {base::IPAddr::V4(e.addr), e.port}; }

std::uint64_t SocketKey(std::uint32_t addr, std::uint16_t port) {
  return (std::uint64_t{addr} << 16) | port;
}

// Everything the server and its connections share; connections may outlive the Server object.
struct Core final : StackObserver, std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor executor)
      : executor(executor), stack(*this), engine_timer(executor) {}

  void AcceptReady(std::uint16_t port) override {
    if (std::find(ready_ports.begin(), ready_ports.end(), port) == ready_ports.end()) {
      ready_ports.push_back(port);
    }
    FillAccepted();
  }

  void UdpReceived(Endpoint local, Endpoint remote,
                   std::span<const std::uint8_t> payload) override {
    if (received.size() >= kDatagramQueue) return;  // like a full socket buffer
    received.push_back(Datagram{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                IpPort(remote), base::IPAddr::V4(local.addr).Bytes4(), local.port});
    udp_readers.Notify();
  }

  void OutboundReady() override { outbound_readers.Notify(); }

  // Moves established connections from the listeners into the accept queue while it has room.
  void FillAccepted() {
    while (accepted.size() < kAcceptQueue && !ready_ports.empty()) {
      std::shared_ptr<Tcb> tcb = stack.Accept(ready_ports.front());
      if (!tcb) {
        ready_ports.pop_front();
        continue;
      }
      accepted.push_back(std::make_shared<TCPConn>(shared_from_this(), std::move(tcb)));
    }
    if (!accepted.empty()) acceptors.Notify();
  }

  // Keeps the engine timer at the stack's earliest deadline.
  void Kick() {
    std::optional<TimePoint> deadline = stack.NextDeadline();
    if (!deadline || *deadline >= armed || closed) return;
    armed = *deadline;
    engine_timer.expires_at(*deadline);
    engine_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->OnEngineTimer();
    });
  }

  void OnEngineTimer() {
    armed = TimePoint::max();
    stack.Advance(Clock::now());
    Kick();
  }

  asio::any_io_executor executor;
  Stack stack;
  asio::steady_timer engine_timer;
  TimePoint armed = TimePoint::max();
  bool closed = false;

  std::set<std::uint16_t> tcp;
  std::unordered_set<std::uint64_t> udp;
  std::set<std::uint32_t> peers;
  std::vector<std::uint16_t> udp_ports;

  std::deque<std::uint16_t> ready_ports;
  std::deque<std::shared_ptr<TCPConn>> accepted;
  std::deque<Datagram> received;
  loop::Notifier acceptors, udp_readers, outbound_readers, room_waiters;
};

}  // namespace detail

using detail::Core;

// ---- TCPConn ----

TCPConn::TCPConn(std::shared_ptr<Core> core, std::shared_ptr<Tcb> tcb)
    : core_(std::move(core)), tcb_(std::move(tcb)) {
  tcb_->SetObserver(this);
}

TCPConn::~TCPConn() { Close(); }

void TCPConn::TcbChanged() {
  if (readers_.HasWaiters() &&
      (tcb_->Readable() > 0 || tcb_->AtEnd() || tcb_->State() == TcpState::kClosed ||
       tcb_->State() == TcpState::kTimeWait)) {
    readers_.Notify();
  }
  if (writers_.HasWaiters() && (tcb_->WriteSpace() >= write_wanted_ || tcb_->WriteShut() ||
                                tcb_->State() == TcpState::kClosed)) {
    writers_.Notify();
  }
}

asio::awaitable<base::Result<std::size_t>> TCPConn::Read(std::span<std::uint8_t> buffer) {
  while (true) {
    if (closed_) co_return std::unexpected(kErrClosed);
    if (tcb_->Readable() > 0) {
      std::size_t n = tcb_->Read(buffer, Clock::now());
      core_->Kick();
      co_return n;
    }
    if (tcb_->Error()) co_return std::unexpected(*tcb_->Error());
    if (tcb_->AtEnd() || tcb_->State() == TcpState::kClosed) co_return 0;
    if (read_deadline_ && *read_deadline_ <= Clock::now()) co_return std::unexpected(kErrTimeout);
    co_await loop::Wait(readers_, read_deadline_);
  }
}

asio::awaitable<base::Status> TCPConn::Write(std::span<const std::uint8_t> bytes,
                                             std::size_t* queued) {
  std::size_t ignored = 0;
  std::size_t& total = queued ? *queued : ignored;
  total = 0;
  while (!bytes.empty()) {
    if (closed_) co_return std::unexpected(kErrClosed);
    if (tcb_->Error()) co_return std::unexpected(*tcb_->Error());
    if (tcb_->WriteShut() || tcb_->State() == TcpState::kClosed) {
      co_return std::unexpected(kErrBrokenPipe);
    }
    std::size_t n = tcb_->Write(bytes, Clock::now());
    core_->Kick();
    total += n;
    bytes = bytes.subspan(n);
    if (bytes.empty()) break;
    if (write_deadline_ && *write_deadline_ <= Clock::now()) {
      co_return std::unexpected(kErrTimeout);
    }
    // Wake up only once a good share of the buffer is free again, not on every ACK.
    write_wanted_ = std::min(bytes.size(), kSendBuffer / 4);
    if (tcb_->WriteSpace() < write_wanted_) co_await loop::Wait(writers_, write_deadline_);
  }
  co_return base::Status{};
}

base::Status TCPConn::CloseWrite() {
  if (closed_) return std::unexpected(kErrClosed);
  if (tcb_->Error()) return std::unexpected(*tcb_->Error());
  tcb_->ShutdownWrite(Clock::now());
  core_->Kick();
  return {};
}

void TCPConn::Close() {
  if (closed_) return;
  closed_ = true;
  tcb_->Close(Clock::now());
  core_->Kick();
  readers_.Notify();
  writers_.Notify();
}

void TCPConn::Abort() {
  if (closed_) return;
  closed_ = true;
  tcb_->SetObserver(nullptr);
  tcb_->Abort(Clock::now());
  core_->Kick();
  readers_.Notify();
  writers_.Notify();
}

base::IPPort TCPConn::LocalAddr() const { return detail::IpPort(tcb_->Local()); }
base::IPPort TCPConn::RemoteAddr() const { return detail::IpPort(tcb_->Remote()); }

void TCPConn::SetDeadline(std::optional<TimePoint> deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void TCPConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  read_deadline_ = deadline;
  readers_.Notify();
}

void TCPConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  write_deadline_ = deadline;
  writers_.Notify();
}

// ---- Server ----

namespace {

bool UniqueNonzero(std::span<const std::uint16_t> ports) {
  std::set<std::uint16_t> seen;
  for (std::uint16_t port : ports) {
    if (port == 0 || !seen.insert(port).second) return false;
  }
  return true;
}

// The next packet the stack sends, as `take` makes it: one coroutine per packet for either form.
template <class Take>
asio::awaitable<base::Result<std::invoke_result_t<Take&, OutboundPacket>>> NextOutbound(
    std::shared_ptr<detail::Core> core, const loop::CancelWatch& cancel, Take take) {
  while (true) {
    if (std::optional<OutboundPacket> packet = core->stack.PopOutbound(Clock::now())) {
      core->room_waiters.Notify();
      core->Kick();
      co_return take(std::move(*packet));
    }
    if (core->closed) co_return std::unexpected(kErrClosed);
    if (cancel.Canceled()) co_return std::unexpected(*cancel.Err());
    co_await loop::Wait(core->outbound_readers, std::nullopt, cancel);
  }
}

}  // namespace

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::NewPorts(asio::any_io_executor executor,
                                                       std::span<const IPv4> peers,
                                                       std::span<const std::uint16_t> tcp_ports,
                                                       std::span<const std::uint16_t> udp_ports) {
  if (peers.empty() || tcp_ports.empty() || udp_ports.empty()) {
    return std::unexpected(kErrPortsRequired);
  }
  if (!UniqueNonzero(tcp_ports) || !UniqueNonzero(udp_ports)) {
    return std::unexpected(kErrPortsInvalid);
  }
  auto core = std::make_shared<Core>(executor);
  core->udp_ports.assign(udp_ports.begin(), udp_ports.end());
  std::unique_ptr<Server> server(new Server(core));
  for (std::uint16_t port : tcp_ports) {
    if (auto listening = core->stack.Listen(port); !listening) {
      server->Close();
      return std::unexpected(listening.error());
    }
    core->tcp.insert(port);
  }
  for (IPv4 peer : peers) {
    if (core->peers.contains(base::IPAddr::V4(peer).V4Value())) {
      server->Close();
      return std::unexpected(kErrDuplicatePeer);
    }
    if (auto added = server->AddIPv4Peer(peer); !added) {
      server->Close();
      return std::unexpected(added.error());
    }
  }
  return server;
}

base::Status Server::AddIPv4Peer(IPv4 peer) {
  std::uint32_t addr = base::IPAddr::V4(peer).V4Value();
  if (addr == 0 || (peer[0] & 0xf0) == 0xe0 || peer[0] == 127) {
    return std::unexpected(kErrInvalidPeer);
  }
  Core& core = *core_;
  if (core.closed) return std::unexpected(kErrClosed);
  if (core.peers.contains(addr)) return {};
  if (core.peers.size() >= kMaxPeers) return std::unexpected(kErrPeerLimit);
  core.stack.AddAddress(addr);
  std::vector<std::uint16_t> bound;
  for (std::uint16_t port : core.udp_ports) {
    if (auto binding = core.stack.BindUdp({addr, port}); !binding) {
      for (std::uint16_t b : bound) core.stack.UnbindUdp({addr, b});
      core.stack.RemoveAddress(addr);
      return std::unexpected(binding.error());
    }
    bound.push_back(port);
  }
  core.peers.insert(addr);
  for (std::uint16_t port : bound) core.udp.insert(detail::SocketKey(addr, port));
  return {};
}

base::Status Server::EnsureIPv4Transport(IPv4 peer, std::uint8_t protocol, std::uint16_t port) {
  if (port == 0) return std::unexpected(kErrZeroPort);
  if (auto added = AddIPv4Peer(peer); !added) return added;
  Core& core = *core_;
  if (core.closed) return std::unexpected(kErrClosed);
  if (protocol == kProtoTCP) {
    if (core.tcp.contains(port)) return {};
    if (core.tcp.size() >= kMaxTCPPorts) return std::unexpected(kErrTCPPortLimit);
    if (auto listening = core.stack.Listen(port); !listening) return listening;
    core.tcp.insert(port);
    return {};
  }
  if (protocol == kProtoUDP) {
    std::uint32_t addr = base::IPAddr::V4(peer).V4Value();
    std::uint64_t key = detail::SocketKey(addr, port);
    if (core.udp.contains(key)) return {};
    if (core.udp.size() >= kMaxUDPSockets) return std::unexpected(kErrUDPSocketLimit);
    if (auto binding = core.stack.BindUdp({addr, port}); !binding) return binding;
    core.udp.insert(key);
    return {};
  }
  return std::unexpected(kErrUnsupportedTransport);
}

asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Server::AcceptTCP() {
  std::shared_ptr<Core> core = core_;
  while (true) {
    if (!core->accepted.empty()) {
      std::shared_ptr<TCPConn> conn = std::move(core->accepted.front());
      core->accepted.pop_front();
      core->FillAccepted();
      co_return conn;
    }
    if (core->closed) co_return std::unexpected(kErrClosed);
    co_await loop::Wait(core->acceptors, std::nullopt);
  }
}

void Server::InjectIPv4(std::span<const std::uint8_t> packet) {
  if (core_->closed) return;
  core_->stack.Input(packet, Clock::now());
  core_->Kick();
}

asio::awaitable<base::Result<Packet>> Server::ReadOutbound(const loop::CancelWatch& cancel) {
  return NextOutbound(core_, cancel, [](OutboundPacket sent) { return std::move(sent.packet); });
}

void Server::SetSegmentOffload(bool on) { core_->stack.SetSegmentOffload(on); }

asio::awaitable<base::Result<OutboundPacket>> Server::ReadOutboundSegments(
    const loop::CancelWatch& cancel) {
  return NextOutbound(core_, cancel, [](OutboundPacket sent) { return sent; });
}

asio::awaitable<base::Result<Datagram>> Server::ReadUDP(const loop::CancelWatch& cancel) {
  std::shared_ptr<Core> core = core_;
  while (true) {
    if (!core->received.empty()) {
      Datagram datagram = std::move(core->received.front());
      core->received.pop_front();
      co_return datagram;
    }
    if (core->closed) co_return std::unexpected(kErrClosed);
    if (cancel.Canceled()) co_return std::unexpected(*cancel.Err());
    co_await loop::Wait(core->udp_readers, std::nullopt, cancel);
  }
}

asio::awaitable<base::Status> Server::WriteUDP(std::span<const std::uint8_t> payload,
                                               base::IPPort destination, IPv4 peer,
                                               std::uint16_t port) {
  std::shared_ptr<Core> core = core_;
  std::uint32_t addr = base::IPAddr::V4(peer).V4Value();
  if (!core->udp.contains(detail::SocketKey(addr, port))) {
    co_return std::unexpected(kErrUnknownUDPPeer);
  }
  if (!destination.addr.Is4() && !destination.addr.Is4in6()) {
    co_return std::unexpected(kErrInvalidAddress);
  }
  if (payload.size() > kMaxUDPPayload) co_return std::unexpected(kErrMessageTooLong);
  Endpoint remote{destination.addr.V4Value(), destination.port};
  while (Stack::UdpPackets(payload.size()) > core->stack.OutboundRoom()) {
    if (core->closed) co_return std::unexpected(kErrClosed);
    co_await loop::Wait(core->room_waiters, std::nullopt);
  }
  if (core->closed || !core->udp.contains(detail::SocketKey(addr, port))) {
    co_return std::unexpected(kErrClosed);
  }
  co_return core->stack.SendUdp({addr, port}, remote, payload);
}

void Server::Close() {
  Core& core = *core_;
  if (core.closed) return;
  core.closed = true;
  core.engine_timer.cancel();
  core.stack.Close();
  core.tcp.clear();
  core.udp.clear();
  core.ready_ports.clear();
  auto accepted = std::move(core.accepted);
  core.accepted.clear();
  for (auto& conn : accepted) conn->Close();
  core.received.clear();
  core.acceptors.Notify();
  core.udp_readers.Notify();
  core.outbound_readers.Notify();
  core.room_waiters.Notify();
}

std::size_t Server::PeerCount() const { return core_->peers.size(); }
std::size_t Server::UdpSocketCount() const { return core_->udp.size(); }
std::size_t Server::OutboundQueued() const { return core_->stack.OutboundSize(); }
const TcpCounters& Server::Counters() const { return core_->stack.Counters(); }

}  // namespace tovik::clientstack
