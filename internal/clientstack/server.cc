#include "internal/clientstack/server.h"

#include <algorithm>
#include <unordered_set>

namespace tovik::clientstack {
namespace detail {

void WaitList::notify_all() {
  if (waiters_.empty()) return;
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& timer : waiters) timer->cancel();
}

asio::awaitable<bool> WaitList::wait(std::optional<TimePoint> deadline, const base::Context* ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, deadline.value_or(TimePoint::max()));
  waiters_.push_back(timer);
  base::Registration registration;
  if (ctx) {
    registration = ctx->on_cancel([executor, weak = std::weak_ptr(timer)] {
      asio::post(executor, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::erase(waiters_, timer);
  co_return !ec;
}

std::uint32_t host_order(IPv4 a) {
  return (std::uint32_t{a[0]} << 24) | (std::uint32_t{a[1]} << 16) | (std::uint32_t{a[2]} << 8) |
         a[3];
}

IPv4 bytes_of(std::uint32_t a) {
  return {static_cast<std::uint8_t>(a >> 24), static_cast<std::uint8_t>(a >> 16),
          static_cast<std::uint8_t>(a >> 8), static_cast<std::uint8_t>(a)};
}

base::IPPort ip_port(Endpoint e) { return {base::IPAddr::v4(e.addr), e.port}; }

std::uint64_t socket_key(std::uint32_t addr, std::uint16_t port) {
  return (std::uint64_t{addr} << 16) | port;
}

// Everything the server and its connections share; connections may outlive the Server object.
struct Core final : StackObserver, std::enable_shared_from_this<Core> {
  explicit Core(asio::any_io_executor executor)
      : executor(executor), stack(*this), engine_timer(executor) {}

  void accept_ready(std::uint16_t port) override {
    if (std::find(ready_ports.begin(), ready_ports.end(), port) == ready_ports.end()) {
      ready_ports.push_back(port);
    }
    fill_accepted();
  }

  void udp_received(Endpoint local, Endpoint remote,
                    std::span<const std::uint8_t> payload) override {
    if (received.size() >= kDatagramQueue) return;  // like a full socket buffer
    received.push_back(Datagram{std::vector<std::uint8_t>(payload.begin(), payload.end()),
                                ip_port(remote), bytes_of(local.addr), local.port});
    udp_readers.notify_all();
  }

  void outbound_ready() override { outbound_readers.notify_all(); }

  // Moves established connections from the listeners into the accept queue while it has room.
  void fill_accepted() {
    while (accepted.size() < kAcceptQueue && !ready_ports.empty()) {
      std::shared_ptr<Tcb> tcb = stack.accept(ready_ports.front());
      if (!tcb) {
        ready_ports.pop_front();
        continue;
      }
      accepted.push_back(std::make_shared<TCPConn>(shared_from_this(), std::move(tcb)));
    }
    if (!accepted.empty()) acceptors.notify_all();
  }

  // Keeps the engine timer at the stack's earliest deadline.
  void kick() {
    std::optional<TimePoint> deadline = stack.next_deadline();
    if (!deadline || *deadline >= armed || closed) return;
    armed = *deadline;
    engine_timer.expires_at(*deadline);
    engine_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      if (ec) return;
      if (auto core = weak.lock()) core->on_engine_timer();
    });
  }

  void on_engine_timer() {
    armed = TimePoint::max();
    stack.advance(Clock::now());
    kick();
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
  WaitList acceptors, udp_readers, outbound_readers, room_waiters;
};

}  // namespace detail

using detail::Core;

// ---- TCPConn ----

TCPConn::TCPConn(std::shared_ptr<Core> core, std::shared_ptr<Tcb> tcb)
    : core_(std::move(core)), tcb_(std::move(tcb)) {
  tcb_->set_observer(this);
}

TCPConn::~TCPConn() { Close(); }

void TCPConn::tcb_changed() {
  if (!readers_.empty() &&
      (tcb_->readable() > 0 || tcb_->at_end() || tcb_->state() == TcpState::kClosed ||
       tcb_->state() == TcpState::kTimeWait)) {
    readers_.notify_all();
  }
  if (!writers_.empty() && (tcb_->write_space() >= write_wanted_ || tcb_->write_shut() ||
                            tcb_->state() == TcpState::kClosed)) {
    writers_.notify_all();
  }
}

asio::awaitable<base::Result<std::size_t>> TCPConn::Read(std::span<std::uint8_t> buffer) {
  while (true) {
    if (closed_) co_return std::unexpected(ErrClosed);
    if (tcb_->readable() > 0) {
      std::size_t n = tcb_->read(buffer, Clock::now());
      core_->kick();
      co_return n;
    }
    if (tcb_->error()) co_return std::unexpected(*tcb_->error());
    if (tcb_->at_end() || tcb_->state() == TcpState::kClosed) co_return 0;
    if (read_deadline_ && *read_deadline_ <= Clock::now()) co_return std::unexpected(ErrTimeout);
    co_await readers_.wait(read_deadline_);
  }
}

asio::awaitable<base::Status> TCPConn::Write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    if (closed_) co_return std::unexpected(ErrClosed);
    if (tcb_->error()) co_return std::unexpected(*tcb_->error());
    if (tcb_->write_shut() || tcb_->state() == TcpState::kClosed) {
      co_return std::unexpected(ErrBrokenPipe);
    }
    std::size_t n = tcb_->write(bytes, Clock::now());
    core_->kick();
    bytes = bytes.subspan(n);
    if (bytes.empty()) break;
    if (write_deadline_ && *write_deadline_ <= Clock::now()) {
      co_return std::unexpected(ErrTimeout);
    }
    // Wake up only once a good share of the buffer is free again, not on every ACK.
    write_wanted_ = std::min(bytes.size(), kSendBuffer / 4);
    if (tcb_->write_space() < write_wanted_) co_await writers_.wait(write_deadline_);
  }
  co_return base::Status{};
}

base::Status TCPConn::CloseWrite() {
  if (closed_) return std::unexpected(ErrClosed);
  if (tcb_->error()) return std::unexpected(*tcb_->error());
  tcb_->shutdown_write(Clock::now());
  core_->kick();
  return {};
}

void TCPConn::Close() {
  if (closed_) return;
  closed_ = true;
  tcb_->close(Clock::now());
  core_->kick();
  readers_.notify_all();
  writers_.notify_all();
}

void TCPConn::Abort() {
  if (closed_) return;
  closed_ = true;
  tcb_->set_observer(nullptr);
  tcb_->abort(Clock::now());
  core_->kick();
  readers_.notify_all();
  writers_.notify_all();
}

base::IPPort TCPConn::LocalAddr() const { return detail::ip_port(tcb_->local()); }
base::IPPort TCPConn::RemoteAddr() const { return detail::ip_port(tcb_->remote()); }

void TCPConn::SetDeadline(std::optional<TimePoint> deadline) {
  SetReadDeadline(deadline);
  SetWriteDeadline(deadline);
}

void TCPConn::SetReadDeadline(std::optional<TimePoint> deadline) {
  read_deadline_ = deadline;
  readers_.notify_all();
}

void TCPConn::SetWriteDeadline(std::optional<TimePoint> deadline) {
  write_deadline_ = deadline;
  writers_.notify_all();
}

// ---- Server ----

namespace {

bool unique_nonzero(std::span<const std::uint16_t> ports) {
  std::set<std::uint16_t> seen;
  for (std::uint16_t port : ports) {
    if (port == 0 || !seen.insert(port).second) return false;
  }
  return true;
}

}  // namespace

Server::~Server() { Close(); }

base::Result<std::unique_ptr<Server>> Server::NewPorts(asio::any_io_executor executor,
                                                       std::span<const IPv4> peers,
                                                       std::span<const std::uint16_t> tcpPorts,
                                                       std::span<const std::uint16_t> udpPorts) {
  if (peers.empty() || tcpPorts.empty() || udpPorts.empty()) {
    return std::unexpected(ErrPortsRequired);
  }
  if (!unique_nonzero(tcpPorts) || !unique_nonzero(udpPorts)) {
    return std::unexpected(ErrPortsInvalid);
  }
  auto core = std::make_shared<Core>(executor);
  core->udp_ports.assign(udpPorts.begin(), udpPorts.end());
  std::unique_ptr<Server> server(new Server(core));
  for (std::uint16_t port : tcpPorts) {
    if (auto listening = core->stack.listen(port); !listening) {
      server->Close();
      return std::unexpected(listening.error());
    }
    core->tcp.insert(port);
  }
  for (IPv4 peer : peers) {
    if (core->peers.contains(detail::host_order(peer))) {
      server->Close();
      return std::unexpected(ErrDuplicatePeer);
    }
    if (auto added = server->AddIPv4Peer(peer); !added) {
      server->Close();
      return std::unexpected(added.error());
    }
  }
  return server;
}

base::Status Server::AddIPv4Peer(IPv4 peer) {
  std::uint32_t addr = detail::host_order(peer);
  if (addr == 0 || (peer[0] & 0xf0) == 0xe0 || peer[0] == 127) {
    return std::unexpected(ErrInvalidPeer);
  }
  Core& core = *core_;
  if (core.closed) return std::unexpected(ErrClosed);
  if (core.peers.contains(addr)) return {};
  if (core.peers.size() >= kMaxPeers) return std::unexpected(ErrPeerLimit);
  core.stack.add_address(addr);
  std::vector<std::uint16_t> bound;
  for (std::uint16_t port : core.udp_ports) {
    if (auto binding = core.stack.bind_udp({addr, port}); !binding) {
      for (std::uint16_t b : bound) core.stack.unbind_udp({addr, b});
      core.stack.remove_address(addr);
      return std::unexpected(binding.error());
    }
    bound.push_back(port);
  }
  core.peers.insert(addr);
  for (std::uint16_t port : bound) core.udp.insert(detail::socket_key(addr, port));
  return {};
}

base::Status Server::EnsureIPv4Transport(IPv4 peer, std::uint8_t protocol, std::uint16_t port) {
  if (port == 0) return std::unexpected(ErrZeroPort);
  if (auto added = AddIPv4Peer(peer); !added) return added;
  Core& core = *core_;
  if (core.closed) return std::unexpected(ErrClosed);
  if (protocol == kProtoTCP) {
    if (core.tcp.contains(port)) return {};
    if (core.tcp.size() >= kMaxTCPPorts) return std::unexpected(ErrTCPPortLimit);
    if (auto listening = core.stack.listen(port); !listening) return listening;
    core.tcp.insert(port);
    return {};
  }
  if (protocol == kProtoUDP) {
    std::uint32_t addr = detail::host_order(peer);
    std::uint64_t key = detail::socket_key(addr, port);
    if (core.udp.contains(key)) return {};
    if (core.udp.size() >= kMaxUDPSockets) return std::unexpected(ErrUDPSocketLimit);
    if (auto binding = core.stack.bind_udp({addr, port}); !binding) return binding;
    core.udp.insert(key);
    return {};
  }
  return std::unexpected(ErrUnsupportedTransport);
}

asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> Server::AcceptTCP() {
  std::shared_ptr<Core> core = core_;
  while (true) {
    if (!core->accepted.empty()) {
      std::shared_ptr<TCPConn> conn = std::move(core->accepted.front());
      core->accepted.pop_front();
      core->fill_accepted();
      co_return conn;
    }
    if (core->closed) co_return std::unexpected(ErrClosed);
    co_await core->acceptors.wait(std::nullopt);
  }
}

void Server::InjectIPv4(std::span<const std::uint8_t> packet) {
  if (packet.size() < kIPv4HeaderSize || (packet[0] >> 4) != 4 || core_->closed) return;
  core_->stack.input(packet, Clock::now());
  core_->kick();
}

asio::awaitable<base::Result<Packet>> Server::ReadOutbound(base::Context ctx) {
  std::shared_ptr<Core> core = core_;
  while (true) {
    if (std::optional<Packet> packet = core->stack.pop_outbound(Clock::now())) {
      core->room_waiters.notify_all();
      core->kick();
      co_return std::move(*packet);
    }
    if (core->closed) co_return std::unexpected(ErrClosed);
    if (std::optional<base::Error> err = ctx.err()) co_return std::unexpected(*err);
    co_await core->outbound_readers.wait(std::nullopt, &ctx);
  }
}

asio::awaitable<base::Result<Datagram>> Server::ReadUDP(base::Context ctx) {
  std::shared_ptr<Core> core = core_;
  while (true) {
    if (!core->received.empty()) {
      Datagram datagram = std::move(core->received.front());
      core->received.pop_front();
      co_return datagram;
    }
    if (core->closed) co_return std::unexpected(ErrClosed);
    if (std::optional<base::Error> err = ctx.err()) co_return std::unexpected(*err);
    co_await core->udp_readers.wait(std::nullopt, &ctx);
  }
}

asio::awaitable<base::Status> Server::WriteUDP(std::span<const std::uint8_t> payload,
                                               base::IPPort destination, IPv4 peer,
                                               std::uint16_t port) {
  std::shared_ptr<Core> core = core_;
  std::uint32_t addr = detail::host_order(peer);
  if (!core->udp.contains(detail::socket_key(addr, port))) {
    co_return std::unexpected(ErrUnknownUDPPeer);
  }
  if (!destination.addr.is4() && !destination.addr.is4in6()) {
    co_return std::unexpected(ErrInvalidAddress);
  }
  if (payload.size() > kMaxUDPPayload) co_return std::unexpected(ErrMessageTooLong);
  Endpoint remote{destination.addr.v4_value(), destination.port};
  while (Stack::udp_packets(payload.size()) > core->stack.outbound_room()) {
    if (core->closed) co_return std::unexpected(ErrClosed);
    co_await core->room_waiters.wait(std::nullopt);
  }
  if (core->closed || !core->udp.contains(detail::socket_key(addr, port))) {
    co_return std::unexpected(ErrClosed);
  }
  co_return core->stack.send_udp({addr, port}, remote, payload);
}

void Server::Close() {
  Core& core = *core_;
  if (core.closed) return;
  core.closed = true;
  core.engine_timer.cancel();
  core.stack.close();
  core.tcp.clear();
  core.udp.clear();
  core.ready_ports.clear();
  auto accepted = std::move(core.accepted);
  core.accepted.clear();
  for (auto& conn : accepted) conn->Close();
  core.received.clear();
  core.acceptors.notify_all();
  core.udp_readers.notify_all();
  core.outbound_readers.notify_all();
  core.room_waiters.notify_all();
}

std::size_t Server::peer_count() const { return core_->peers.size(); }
std::size_t Server::udp_socket_count() const { return core_->udp.size(); }
const TcpCounters& Server::tcp_counters() const { return core_->stack.counters(); }

}  // namespace tovik::clientstack
