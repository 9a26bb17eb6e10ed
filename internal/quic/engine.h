// What the client and the server side of the QUIC engine share inside this package: the socket,
// the native handles and stream state of a connection, and the settings both sides apply. Nothing
// outside internal/quic includes it.
#pragma once

#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/base/byte_queue.h"
#include "internal/quic/quic.h"

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tovik::quic {

inline constexpr std::size_t kMaxGsoBytes = 65000;
// The largest datagram payload this side sends: a 1500-byte path MTU less the IPv6 and UDP headers.
inline constexpr std::size_t kMaxUdpPayload = 1452;
inline constexpr std::size_t kCidLen = 18;
inline constexpr std::size_t kRecvBuffer = 65536;
inline constexpr int kSocketBuffer = 8 << 20;

ngtcp2_tstamp NowTs();
std::string CidKey(const std::uint8_t* data, std::size_t len);
void SetBuffer(int fd, int force, int plain);
void ApplySettings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const TransportSettings& t);
base::Error LiberrText(int liberr);
// The callbacks of one side's ngtcp2 connection.
ngtcp2_callbacks MakeCallbacks(bool server);

struct StreamState {
  std::int64_t id = -1;
  base::ByteQueue rx;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;    // the peer reset its direction
  bool read_stopped = false;                // this side stopped reading
  std::optional<std::uint64_t> tx_stopped;  // the peer asked this side to stop sending
  bool write_reset = false;                 // this side reset its direction
  base::ByteQueue tx;       // from the first unacknowledged byte to the last written one
  std::size_t tx_sent = 0;  // bytes of `tx` already handed to ngtcp2
  bool fin_requested = false;
  bool fin_sent = false;
  bool blocked = false;           // waiting for the peer's flow-control credit
  bool queued = false;            // in the connection's send queue
  bool waits_for_budget = false;  // among the connection's budget waiters
  bool closed = false;            // ngtcp2 is done with the stream
  std::optional<Clock::time_point> read_deadline, write_deadline;
  loop::Notifier readable, writable;

  bool Ready() const {
    return !blocked && !write_reset && !tx_stopped &&
           (tx_sent < tx.size() || (fin_requested && !fin_sent));
  }
};

// The UDP socket: GRO on receive and GSO on send.
struct Connection::Io {
  explicit Io(asio::any_io_executor executor) : socket(executor) {}

  asio::ip::udp::socket socket;
  bool connected = false;
  bool gso = true;

  static void EnableOffloads(int fd) {
    int one = 1;
    setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one);
    SetBuffer(fd, SO_RCVBUFFORCE, SO_RCVBUF);
    SetBuffer(fd, SO_SNDBUFFORCE, SO_SNDBUF);
  }

  // True when sent, false when the socket would block.
  base::Result<bool> Send(const sockaddr* to, socklen_t to_len, const std::uint8_t* data,
                          std::size_t len, std::size_t segment) {
    iovec iov{const_cast<std::uint8_t*>(data), len};
    msghdr msg{};
    if (!connected) {
      msg.msg_name = const_cast<sockaddr*>(to);
      msg.msg_namelen = to_len;
    }
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    if (gso && len > segment) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      std::uint16_t seg = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
    } else if (len > segment) {
      for (std::size_t off = 0; off < len; off += segment) {
        auto r = Send(to, to_len, data + off, std::min(segment, len - off), segment);
        if (!r || !*r) return r;
      }
      return true;
    }
    for (;;) {
      ssize_t n = sendmsg(socket.native_handle(), &msg, 0);
      if (n >= 0) return true;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
      if (msg.msg_control && (errno == EIO || errno == EINVAL)) {
        gso = false;  // no segmentation offload on this path: send one by one
        return Send(to, to_len, data, len, segment);
      }
      // Unreachable peers and the like are datagram losses to QUIC, not failures of the socket.
      if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH ||
          errno == EMSGSIZE)
        return true;
      return std::unexpected(base::Error::Sys(errno, "sendmsg"));
    }
  }

  struct Received {
    std::size_t len = 0;
    std::size_t segment = 0;
    sockaddr_storage from{};
    socklen_t from_len = 0;
  };

  // nullopt when nothing is waiting.
  base::Result<std::optional<Received>> Receive(std::uint8_t* buf, std::size_t cap) {
    Received r;
    iovec iov{buf, cap};
    msghdr msg{};
    msg.msg_name = &r.from;
    msg.msg_namelen = sizeof r.from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    for (;;) {
      ssize_t n = recvmsg(socket.native_handle(), &msg, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n < 0 && (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH))
        continue;
      if (n < 0) return std::unexpected(base::Error::Sys(errno, "recvmsg"));
      r.len = static_cast<std::size_t>(n);
      r.segment = r.len;
      r.from_len = msg.msg_namelen;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
          int seg = 0;
          std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
          if (seg > 0) r.segment = static_cast<std::size_t>(seg);
        }
      }
      return r;
    }
  }
};

// The ngtcp2 and GnuTLS handles.
struct Connection::Native {
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref conn_ref{};
  sockaddr_storage local{}, remote{};
  socklen_t local_len = 0, remote_len = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> send_queue;
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kMaxGsoBytes + 2048);
  // A batch the socket would not take yet.
  std::size_t pending_len = 0, pending_segment = 0;
  bool waiting_writable = false;
  std::string alpn;  // required of the server (client side)

  ~Native() {
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  ngtcp2_path Path() {
    return {{reinterpret_cast<sockaddr*>(&local), local_len},
            {reinterpret_cast<sockaddr*>(&remote), remote_len},
            nullptr};
  }
};

// What a server-side connection asks of the listener whose socket it shares.
class ServerSide {
 public:
  virtual ~ServerSide() = default;
  virtual Connection::Io& SocketIo() = 0;
  // Datagrams for connection ID `cid` go to `conn` from now on, or no longer.
  virtual void Route(const std::string& cid, const std::shared_ptr<Connection>& conn) = 0;
  virtual void Unroute(const std::string& cid, const Connection& conn) = 0;
  // The handshake of `conn` completed: it is ready to be accepted.
  virtual void Established(std::shared_ptr<Connection> conn) = 0;
  // The connection ended: it gets no more datagrams.
  virtual void Forget(Connection& conn) = 0;
};

}  // namespace tovik::quic
