// QUIC connections and streams on an asio event loop, on ngtcp2 with GnuTLS. This is the client
// side (the relay link dials with it); the server side, which only the test relay uses, is
// internal/quic/server.h.
//
// Everything here belongs to the thread that runs the connection's io_context: create, use and
// await connections and streams only from coroutines on that executor. The one exception is
// `Connection::close_from_any_thread` and `Connection::ended`.
//
// Streams copy what they are given: `Stream::write` returns once the bytes are in the stream's send
// buffer (waiting while that buffer is full), and the buffer lives until the peer acknowledges the
// data. Receive credit goes back to the peer only as the application reads, so a slow reader slows
// the sender down instead of making this side buffer without bound.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/loop/wait.h"
#include "internal/protocol/stream.h"
#include "internal/quic/tls.h"

namespace tovik::quic {

using Clock = std::chrono::steady_clock;
template <class T>
using Awaitable = asio::awaitable<T>;

// The end of a stream's receive direction, and an end in the middle of something read whole, are
// the relay frame reader's protocol::kErrEndOfStream and protocol::kErrUnexpectedEnd.
// A read or write that did not finish before the stream's deadline.
inline const base::Error kErrDeadline{"agent: stream deadline exceeded"};
// A write after the stream's send direction was closed.
inline const base::Error kErrWriteClosed{"agent: write on closed stream"};

struct TransportSettings {
  std::chrono::nanoseconds max_idle_timeout = std::chrono::seconds(30);
  // Zero: no keep-alive.
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(10);
  // Receive credit: what the peer may send before this side has read it, per stream and over the
  // whole connection, at first and at most (the windows grow as the application keeps up). The
  // connection's maximum bounds what all streams together buffer for reading.
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t connection_window = 4 << 20;
  std::uint64_t max_stream_window = 16 << 20;
  std::uint64_t max_connection_window = 16 << 20;
  std::uint64_t max_streams_bidi = 1024;
  // The most bytes a stream buffers for sending before `write` waits (at least the bandwidth-delay
  // product of the path).
  std::size_t send_buffer = 16 << 20;
  // What all streams together buffer for sending: past it, a stream that holds more than
  // `stream_send_floor` waits too, so that many busy streams share one bound.
  std::size_t connection_send_buffer = 16 << 20;
  std::size_t stream_send_floor = 256 << 10;
};

class Connection;
struct StreamState;

// One bidirectional stream. Dropping the handle stops whatever direction is still open with code 0.
class Stream {
 public:
  Stream() = default;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state);
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const { return state_ != nullptr; }
  std::int64_t Id() const;

  // Some bytes into `buf` (at least one), or ErrEOF once the peer ended its direction and every
  // byte was read, or the reset, deadline or connection error.
  Awaitable<base::Result<std::size_t>> ReadSome(std::span<std::uint8_t> buf);
  // Waits as ReadSome does, then shows `use` the bytes that arrived (some of them, at least one)
  // and consumes as many as it returns it used; the others stay for the next read. Fails as
  // ReadSome does, or with the error of `use`, which then consumed nothing.
  using Use = std::function<base::Result<std::size_t>(std::span<const std::uint8_t>)>;
  Awaitable<base::Status> ReadWith(const Use& use);
  // Exactly `buf.size()` bytes: ErrEOF when the stream ended before the first, ErrUnexpectedEOF
  // when it ended inside.
  Awaitable<base::Status> ReadFull(std::span<std::uint8_t> buf);
  // All of `data` into the send buffer, in one piece (writes never interleave).
  Awaitable<base::Status> Write(std::span<const std::uint8_t> data);
  // Ends the send direction after the buffered bytes (FIN).
  base::Status CloseWrite();
  // Stops both directions at once with `code` (RESET_STREAM and STOP_SENDING).
  void Cancel(std::uint64_t code);
  void CancelRead(std::uint64_t code);
  void CancelWrite(std::uint64_t code);

  // Deadlines for reads and writes; nullopt clears. Changing one wakes a waiting read or write.
  void SetDeadline(std::optional<Clock::time_point> when);
  void SetReadDeadline(std::optional<Clock::time_point> when);
  void SetWriteDeadline(std::optional<Clock::time_point> when);

  // Bytes waiting to be acknowledged by the peer, and whether the peer acknowledged everything up
  // to and including the FIN.
  std::size_t Unacked() const;

 private:
  void Release();
  // What stops a read from waiting for more bytes, if anything.
  static std::optional<base::Error> ReadBlocker(const StreamState& s, const Connection& conn);
  std::shared_ptr<Connection> conn_;
  std::shared_ptr<StreamState> state_;
};

struct ClientOptions {
  std::string server_name;  // checked against the certificate; a DNS name is also sent as SNI
  std::shared_ptr<const RootPool> roots;
  std::string alpn;  // required of the server
  TransportSettings transport;
};

class ServerCredentials;
class ServerEngine;
class ServerSide;

// One QUIC connection, either side.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials `remote` and waits for the handshake; `ctx` bounds only this wait. The connection
  // outlives the context.
  static Awaitable<base::Result<std::shared_ptr<Connection>>> Dial(const base::Context& ctx,
                                                                   asio::ip::udp::endpoint remote,
                                                                   ClientOptions options);

  // A new stream of this side, waiting under `ctx` while the peer allows no further one.
  Awaitable<base::Result<Stream>> OpenStream(const base::Context& ctx);
  // The next stream the peer opened.
  Awaitable<base::Result<Stream>> AcceptStream(const base::Context& ctx);

  // Sends CONNECTION_CLOSE with an application error code and reason; later calls do nothing.
  void Close(std::uint64_t code, std::string_view reason);
  // The same, posted to the connection's executor.
  void CloseFromAnyThread(std::uint64_t code, std::string reason);

  // True once the connection ended or a close was requested; safe from any thread.
  bool Ended() const { return ended_flag_.load(std::memory_order_acquire); }
  // Why it ended, once it has.
  std::optional<base::Error> Error() const { return error_; }
  // Notified when the connection ends.
  loop::Notifier& Lifetime() { return lifetime_; }

  std::string Alpn() const;
  std::string TlsVersion() const;
  // The largest datagram payload the path is known to carry: 1200 bytes until path MTU discovery
  // finds more.
  std::size_t DatagramSize() const;
  asio::any_io_executor Executor() const { return executor_; }
  asio::ip::udp::endpoint RemoteEndpoint() const;

 private:
  friend class Stream;
  friend class ServerEngine;
  friend class ServerSide;
  friend class Listener;
  friend struct Callbacks;
  struct Io;
  Connection(asio::any_io_executor executor, bool server);

  base::Status InitClient(const ClientOptions& options, const sockaddr* local, socklen_t local_len);
  base::Status InitServer(const void* hd, const std::shared_ptr<const ServerCredentials>& creds,
                          const std::string& alpn, const TransportSettings& transport);
  Awaitable<void> ClientReadLoop();
  Io& SocketIo();
  base::Result<bool> SendDatagrams(const std::uint8_t* data, std::size_t len, std::size_t segment);
  void Feed(const std::uint8_t* data, std::size_t len, const sockaddr* from, socklen_t from_len);
  void Flush();
  // Sends the batch the socket would not take before; false while it still will not.
  bool SendPending();
  bool SendBatch(std::size_t len, std::size_t segment);
  // The stream whose turn it is to send, dropping the queued streams that have nothing to send.
  StreamState* NextSender();
  // One packet at `out` with data of the next sender: its size (0: nothing more to send now), or
  // nullopt when the call wrote no whole packet but the next one may.
  std::optional<std::size_t> WritePacket(std::uint8_t* out, std::size_t room, std::uint64_t ts);
  void ScheduleFlush();
  void ArmTimer();
  void OnTimer();
  void FailWith(int liberr);
  void end(base::Error error);
  std::shared_ptr<StreamState> StreamFor(std::int64_t id);
  void MakeReady(const std::shared_ptr<StreamState>& s);
  void Consumed(StreamState& s, std::size_t n);
  // Whether `s` must wait for the connection's send budget.
  bool OverSendBudget(const StreamState& s) const;
  // Wakes the writers that waited for the budget, once it has room.
  void WakeBudgetWaiters();

  asio::any_io_executor executor_;
  bool server_;
  std::unique_ptr<Io> io_;
  struct Native;
  std::unique_ptr<Native> native_;
  asio::steady_timer timer_;
  std::uint64_t armed_expiry_ = UINT64_MAX;  // the ngtcp2 time the timer waits for
  bool flush_pending_ = false;
  bool handshake_done_ = false;
  std::optional<base::Error> handshake_error_;
  std::atomic<bool> ended_flag_{false};
  bool ended_ = false;
  std::optional<base::Error> error_;
  loop::Notifier lifetime_, handshake_, streams_credit_, accepted_;
  TransportSettings transport_;
  // What every stream's send buffer holds; counted by the buffers, which all go before this.
  std::size_t tx_total_ = 0;
  std::vector<std::weak_ptr<StreamState>> budget_waiters_;
  std::vector<Stream> incoming_;
  std::shared_ptr<ServerSide> engine_;
  std::vector<std::string> cids_;
};

// Cryptographically random bytes.
base::Status RandomBytes(std::span<std::uint8_t> out);

}  // namespace tovik::quic
