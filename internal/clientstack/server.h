// The userspace stack server: the stack with its packet endpoint, the destination addresses it
// answers for ("peers"), a TCP listener per port that serves every peer, a UDP socket per peer and
// port, and the queues that hand accepted connections and received datagrams to the flow servers.
//
// Threading: a Server and its connections belong to one asio executor (the run's event loop).
// Every call, and every co_await of an operation, must happen on that executor's thread; nothing
// here takes a lock. The awaitable operations suspend only the calling coroutine.
//
// Packet flow: the tunnel reader calls InjectIPv4 for each packet from the device; the tunnel
// writer loops on ReadOutbound and writes each packet to the device. The outbound queue holds
// kOutboundQueue packets; while it is full, connections hold their data back (and WriteUDP
// waits) instead of dropping, so a slow writer slows the senders down.
#pragma once

#include <array>
#include <asio.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/clientstack/stack.h"
#include "internal/loop/wait.h"

namespace tovik::clientstack {

using IPv4 = std::array<std::uint8_t, 4>;

inline const base::Error kErrPortsRequired{"clientstack: peers and TCP/UDP ports are required"};
inline const base::Error kErrPortsInvalid{"clientstack: TCP/UDP ports must be unique and nonzero"};
inline const base::Error kErrDuplicatePeer{"clientstack: duplicate peer"};
inline const base::Error kErrInvalidPeer{"clientstack: invalid IPv4 peer"};
inline const base::Error kErrPeerLimit{"clientstack: protected peer limit reached"};
inline const base::Error kErrZeroPort{"clientstack: zero destination port"};
inline const base::Error kErrTCPPortLimit{"clientstack: TCP port limit reached"};
inline const base::Error kErrUDPSocketLimit{"clientstack: UDP socket limit reached"};
inline const base::Error kErrUnsupportedTransport{"clientstack: unsupported transport protocol"};
inline const base::Error kErrUnknownUDPPeer{"clientstack: unknown UDP peer"};
inline const base::Error kErrTimeout{"i/o timeout"};
inline const base::Error kErrInvalidAddress{"invalid argument"};

// One received UDP datagram.
struct Datagram {
  std::vector<std::uint8_t> payload;
  base::IPPort source;  // the sending application
  IPv4 peer{};          // the local address it was sent to
  std::uint16_t port = 0;
};

namespace detail {
struct Core;
}  // namespace detail

// An accepted TCP connection. Keep the shared_ptr alive while an operation on it is pending.
// At most one Read and one Write may be pending at a time.
class TCPConn final : public TcbObserver {
 public:
  TCPConn(std::shared_ptr<detail::Core> core, std::shared_ptr<Tcb> tcb);
  ~TCPConn() override;
  TCPConn(const TCPConn&) = delete;
  TCPConn& operator=(const TCPConn&) = delete;

  // Reads at least one byte into `buffer` (never empty), waiting until some arrive; 0 means the
  // application finished its side (end of stream). Fails with ErrTimeout at the read deadline,
  // ErrClosed after Close or Abort, or the connection's error (reset, timed out, stack closed).
  asio::awaitable<base::Result<std::size_t>> Read(std::span<std::uint8_t> buffer);
  // Writes all of `bytes`, waiting while the send buffer is full (back-pressure). Fails with
  // ErrTimeout at the write deadline (some bytes may have been queued), ErrBrokenPipe after
  // CloseWrite, ErrClosed after Close or Abort, or the connection's error. `queued`, when given,
  // receives how many bytes were queued, on failure too.
  asio::awaitable<base::Status> Write(std::span<const std::uint8_t> bytes,
                                      std::size_t* queued = nullptr);
  // Half-close: sends FIN once the buffered data is out; reading goes on.
  base::Status CloseWrite();
  // Graceful close: buffered data is still delivered, then FIN. Unread received data turns it into
  // a reset, as with a kernel socket. Pending operations fail with ErrClosed. Idempotent.
  void Close();
  // Resets the connection at once (RST) and drops whatever is buffered. Idempotent.
  void Abort();

  base::IPPort LocalAddr() const;
  base::IPPort RemoteAddr() const;
  // A deadline of nullopt waits forever. Changing one wakes a pending operation to re-check.
  void SetDeadline(std::optional<TimePoint> deadline);
  void SetReadDeadline(std::optional<TimePoint> deadline);
  void SetWriteDeadline(std::optional<TimePoint> deadline);

  TcpState State() const { return tcb_->State(); }

  void TcbChanged() override;

 private:
  std::shared_ptr<detail::Core> core_;
  std::shared_ptr<Tcb> tcb_;
  bool closed_ = false;
  std::optional<TimePoint> read_deadline_, write_deadline_;
  std::size_t write_wanted_ = 0;  // room a waiting writer needs before it is woken
  loop::Notifier readers_, writers_;
};

class Server {
 public:
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A server holding `peers`, listening on every TCP port (for every peer) and with a UDP socket
  // on each UDP port of each peer.
  static base::Result<std::unique_ptr<Server>> NewPorts(asio::any_io_executor executor,
                                                        std::span<const IPv4> peers,
                                                        std::span<const std::uint16_t> tcp_ports,
                                                        std::span<const std::uint16_t> udp_ports);

  // Makes `peer` an address of the stack, with the configured UDP sockets. Present already: ok.
  base::Status AddIPv4Peer(IPv4 peer);
  // Adds the peer, then a TCP listener on `port` (protocol 6) or a UDP socket on (peer, port)
  // (protocol 17) unless one exists.
  base::Status EnsureIPv4Transport(IPv4 peer, std::uint8_t protocol, std::uint16_t port);

  // The next accepted connection; ErrClosed once the server is closed.
  asio::awaitable<base::Result<std::shared_ptr<TCPConn>>> AcceptTCP();
  // Gives one packet from the device to the stack; anything but IPv4 is dropped silently.
  void InjectIPv4(std::span<const std::uint8_t> packet);
  // The next whole IPv4 packet the stack sends; the watched context's error when it ends first,
  // ErrClosed once the server is closed. `cancel` must outlive the call.
  asio::awaitable<base::Result<Packet>> ReadOutbound(const loop::CancelWatch& cancel);
  // Whether TCP leaves as super-segments, for a device with segmentation offload; off at first.
  // Their reader takes them with ReadOutboundSegments, which tells how they are to be cut.
  void SetSegmentOffload(bool on);
  asio::awaitable<base::Result<OutboundPacket>> ReadOutboundSegments(
      const loop::CancelWatch& cancel);
  // The next received datagram; the context's error or ErrClosed as for ReadOutbound.
  asio::awaitable<base::Result<Datagram>> ReadUDP(const loop::CancelWatch& cancel);
  // Sends `payload` to `destination` from the socket of (peer, port), waiting while the outbound
  // queue has no room for it.
  asio::awaitable<base::Status> WriteUDP(std::span<const std::uint8_t> payload,
                                         base::IPPort destination, IPv4 peer, std::uint16_t port);
  // Closes every listener, socket and connection and the endpoint; later calls do nothing.
  void Close();

  std::size_t PeerCount() const;
  std::size_t UdpSocketCount() const;
  // Packets the stack has sent that ReadOutbound has not taken yet.
  std::size_t OutboundQueued() const;
  const TcpCounters& Counters() const;

 private:
  explicit Server(std::shared_ptr<detail::Core> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::Core> core_;
};

}  // namespace tovik::clientstack
