/*
 * Drives a QUIC connection and its streams over ngtcp2 and GnuTLS. Received datagrams enter
 * through Feed, where ngtcp2 runs the callbacks that update the stream states and wake waiting
 * coroutines. Reads, writes and cancels change the same states and ask for a flush, which writes
 * packets, sends them in batches and arms the timer for ngtcp2's next expiry. Fatal errors and
 * closes end in end(), which records the error first and then wakes every waiter. Nothing here
 * takes a lock, so callers must already run on the connection's executor; CloseFromAnyThread posts
 * its work there instead.
 */
#include "internal/quic/quic.h"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/quic/engine.h"
#include "internal/quic/tls.h"

namespace tovik::quic {
namespace {

// The count is the tighter limit for segments of up to 1015 bytes (64 * 1015 = 64960). For larger
// ones kMaxGsoBytes ends the batch first: at 1200 bytes it goes out after 54 segments, or 64800
// bytes, as a 55th would make 66000.
constexpr std::size_t kMaxGsoSegments = 64;

// Packets written one after another into `out` and sent as few segmented sends as the sizes allow.
// `send(len, segment)` sends the first `len` bytes as segments of `segment` bytes; false when it
// failed or the socket would block (the connection then keeps that batch for later). A send holds
// as many segments as fit in kMaxGsoBytes: a limit counted in largest possible packets would
// leave the last packet of a full send quantum to a send of its own.
template <class Send>
class GsoBatch {
 public:
  GsoBatch(std::uint8_t* out, Send send) : out_(out), send_(std::move(send)) {}

  // Where the next packet goes.
  std::uint8_t* Tail() { return out_ + len_; }

  // Takes the packet of `size` bytes just written at Tail(); false once a send did not go out.
  bool Add(std::size_t size) {
    if (count_ > 0 && size > segment_) {
      if (!SendAll()) return false;  // this packet is then lost, and recovered as any loss is
      std::memmove(out_, out_ + len_, size);
    }
    // The first packet of a batch fixes the segment size for the rest.
    if (count_ == 0) segment_ = size;
    len_ += size;
    ++count_;
    // A shorter packet can only be the last segment, so it closes the batch. After 1200 and 1200,
    // a packet of 700 sends all 3100 bytes at once.
    if (size < segment_ || Full()) return SendAll();
    return true;
  }

  // The result of the send is not needed: Flush looks at ended_ and pending_len afterwards.
  void Finish() {
    if (len_ > 0) SendAll();
  }

 private:
  // Whether another segment would pass the offload's limits.
  bool Full() const { return count_ == kMaxGsoSegments || len_ + segment_ > kMaxGsoBytes; }

  // The counters are reset before the send, so after a failed Add a call of Finish finds nothing
  // left and does not send the same batch twice.
  bool SendAll() {
    std::size_t len = std::exchange(len_, 0);
    count_ = 0;
    return send_(len, segment_);
  }

  std::uint8_t* out_;
  Send send_;
  std::size_t len_ = 0, segment_ = 0, count_ = 0;
};

Clock::time_point FromTs(ngtcp2_tstamp ts) {
  return Clock::time_point(
      std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// The reason of a remote close is text chosen by the peer, so control characters are escaped
// before it reaches an error message. Close(0, "") gives "Application error 0x0 (local)" without a
// suffix.
base::Error CloseErrorText(const ngtcp2_connection_close_error& e, bool remote) {
  std::string_view side = remote ? "remote" : "local";
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string text;
  switch (e.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      text = fmt::format("Application error 0x{:x} ({})", e.error_code, side);
      break;
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      return base::Error("timeout: no recent network activity");
    default:
      text = fmt::format("Transport error 0x{:x} ({})", e.error_code, side);
  }
  if (!reason.empty()) text += ": " + base::EscapeControls(reason);
  return base::Error(text);
}

}  // namespace

// Reads the same clock that FromTs converts back to, so ngtcp2's expiry times can be used directly
// as timer deadlines.
ngtcp2_tstamp NowTs() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

std::string CidKey(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// The forcing option passes the system's buffer limit but needs a privilege. Without it the plain
// option is tried, which the kernel caps, and a failure of that one is ignored: the socket then
// keeps its former buffer size.
void SetBuffer(int fd, int force, int plain) {
  int size = kSocketBuffer;
  if (setsockopt(fd, SOL_SOCKET, force, &size, sizeof size) != 0) {
    setsockopt(fd, SOL_SOCKET, plain, &size, sizeof size);
  }
}

void ApplySettings(ngtcp2_settings& settings, ngtcp2_transport_params& params,
                   const TransportSettings& t) {
  // The defaults overwrite the whole structure, so they have to come before the fields set here;
  // the same holds for the transport parameters below.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowTs();
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  settings.max_window = t.max_connection_window;
  settings.max_stream_window = t.max_stream_window;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = t.stream_window;
  params.initial_max_stream_data_bidi_remote = t.stream_window;
  params.initial_max_stream_data_uni = t.stream_window;
  params.initial_max_data = t.connection_window;
  params.initial_max_streams_bidi = t.max_streams_bidi;
  // The peer may open no unidirectional streams; Stream has both directions.
  params.initial_max_streams_uni = 0;
  // The bare count is taken as nanoseconds, the unit of ngtcp2_duration.
  params.max_idle_timeout = static_cast<ngtcp2_duration>(t.max_idle_timeout.count());
}

base::Error LiberrText(int liberr) {
  return base::Error(fmt::format("quic: {}", ngtcp2_strerror(liberr)));
}

// ---------------------------------------------------------------------------------------------------
// ngtcp2 callbacks

struct Callbacks {
  static Connection& Self(void* user_data) { return *static_cast<Connection*>(user_data); }

  static void Rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
  }

  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                    void* user_data) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, cidlen) != 0 ||
        gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    cid->datalen = cidlen;
    Connection& c = Self(user_data);
    // Only a connection that shares a listener's socket has an engine_. Its datagrams are found by
    // connection ID, so each new ID must be routed before the peer starts to use it. A client
    // reads from its own connected socket and needs no routes.
    if (c.engine_) {
      std::string key = CidKey(cid->data, cid->datalen);
      c.engine_->Route(key, c.shared_from_this());
      c.cids_.push_back(std::move(key));
    }
    return 0;
  }

  static int RemoveCid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    Connection& c = Self(user_data);
    if (c.engine_) {
      std::string key = CidKey(cid->data, cid->datalen);
      c.engine_->Unroute(key, c);
      std::erase(c.cids_, key);
    }
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* user_data) {
    Connection& c = Self(user_data);
    // Runs when a client asked for a protocol and the server chose another or none. ngtcp2 reports
    // just a failed callback to the caller, so the real cause is left in handshake_error_, where
    // FailWith looks first.
    if (!c.server_ && !c.native_->alpn.empty() && c.Alpn() != c.native_->alpn) {
      c.handshake_error_ = base::Error("tls: no application protocol");
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Set before the wakeup, as Dial tests this flag when it resumes.
    c.handshake_done_ = true;
    c.handshake_.Notify();
    if (c.server_ && c.engine_) c.engine_->Established(c.shared_from_this());
    return 0;
  }

  static int RecvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                            const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    Connection& c = Self(user_data);
    auto s = c.StreamFor(id);
    if (!s) return 0;
    if (s->read_stopped) {
      c.Consumed(*s, len);  // nobody reads it: hand the credit straight back
    } else {
      // No credit is returned here. It goes back when the reader consumes the bytes, so the
      // flow-control window bounds how much a slow reader can pile up.
      s->rx.Append({data, len});
    }
    // A final frame may carry no data, so this is handled apart from the bytes.
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    s->readable.Notify();
    return 0;
  }

  static int Acked(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len, void* user_data,
                   void*) {
    Connection& c = Self(user_data);
    auto it = c.native_->streams.find(id);
    if (it == c.native_->streams.end()) return 0;
    StreamState& s = *it->second;
    // `tx` starts at the first unacknowledged byte and ngtcp2 reports acknowledged data in order,
    // so the bytes come off the front. With 3000 bytes in `tx`, 2000 of them sent, an
    // acknowledgement of 1200 leaves 1800 and 800. The minimum keeps tx_sent from wrapping below
    // zero.
    std::size_t n = std::min<std::size_t>(len, s.tx_sent);
    s.tx.Consume(n);
    s.tx_sent -= n;
    s.writable.Notify();
    // After the Consume above, because that is what lowers tx_total_, which decides whether anyone
    // is woken.
    c.WakeBudgetWaiters();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, std::int64_t id, void* user_data) {
    Connection& c = Self(user_data);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = c.StreamFor(id);
    // The queued Stream holds a reference to its own connection. That cycle lasts until
    // AcceptStream hands the stream out or end() clears the list.
    c.incoming_.emplace_back(c.shared_from_this(), s);
    c.accepted_.Notify();
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                         void* user_data, void*) {
    Connection& c = Self(user_data);
    auto it = c.native_->streams.find(id);
    if (it == c.native_->streams.end()) return 0;
    StreamState& s = *it->second;
    // From here on the stream's methods must not pass this ID to ngtcp2, and they test the flag
    // for that. A Stream still holding the state can go on reading what is buffered.
    s.closed = true;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) {
      // Fills in an outcome only for a direction that has none yet, so a received FIN or an
      // earlier reset code is not overwritten.
      if (!s.rx_fin && !s.rx_reset) s.rx_reset = code;
      if (!s.fin_sent && !s.write_reset && !s.tx_stopped) s.tx_stopped = code;
    }
    s.readable.Notify();
    s.writable.Notify();
    // Last, because it may drop the final reference to the state that `s` refers to.
    c.native_->streams.erase(it);
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                         void* user_data, void*) {
    Connection& c = Self(user_data);
    auto it = c.native_->streams.find(id);
    if (it == c.native_->streams.end()) return 0;
    // Bytes received before the reset stay in `rx`, and readers get them before they see the
    // error.
    it->second->rx_reset = code;
    it->second->readable.Notify();
    return 0;
  }

  static int ExtendStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data,
                              void*) {
    Connection& c = Self(user_data);
    auto it = c.native_->streams.find(id);
    if (it == c.native_->streams.end()) return 0;
    // Undoes the mark set by WritePacket when the peer's credit ran out. Ready() is false while it
    // is set, so it must be cleared before MakeReady can queue the stream again.
    it->second->blocked = false;
    c.MakeReady(it->second);
    return 0;
  }

  static int ExtendStreams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    // Wakes the callers waiting in OpenStream, which try again; those that still find no free
    // stream ID wait once more.
    Self(user_data).streams_credit_.Notify();
    return 0;
  }

  // The way back from a GnuTLS session to its ngtcp2 connection: the session's user pointer is the
  // conn_ref, whose user_data is the Connection.
  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->native_->conn;
  }

  static ngtcp2_callbacks Make(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = NewCid;
    cb.remove_connection_id = RemoveCid;
    cb.handshake_completed = HandshakeCompleted;
    cb.recv_stream_data = RecvStreamData;
    cb.acked_stream_data_offset = Acked;
    cb.stream_open = StreamOpen;
    cb.stream_close = StreamClose;
    cb.stream_reset = StreamReset;
    // No stream_stop_sending: ngtcp2 calls it when this side stops reading, not when the peer asks
    // it to stop sending. The peer's STOP_SENDING shuts the send side inside ngtcp2, which the
    // next write of the stream's data reports (WritePacket).
    cb.extend_max_stream_data = ExtendStreamData;
    cb.extend_max_local_streams_bidi = ExtendStreams;
    return cb;
  }
};

ngtcp2_callbacks MakeCallbacks(bool server) { return Callbacks::Make(server); }

// ---------------------------------------------------------------------------------------------------
// Connection

Connection::Connection(asio::any_io_executor executor, bool server)
    : executor_(executor), server_(server), native_(std::make_unique<Native>()), timer_(executor) {
  // ngtcp2 and GnuTLS reach the object through these raw pointers, so a Connection must stay at
  // one address for its whole life.
  native_->conn_ref.get_conn = Callbacks::GetConn;
  native_->conn_ref.user_data = this;
}

Connection::~Connection() = default;

// Empty while there is no session or no protocol has been agreed. The name is copied because
// GnuTLS returns a pointer into the session.
std::string Connection::Alpn() const {
  gnutls_datum_t proto{};
  if (!native_->session || gnutls_alpn_get_selected_protocol(native_->session, &proto) != 0)
    return {};
  return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::size_t Connection::DatagramSize() const {
  return ngtcp2_conn_get_path_max_tx_udp_payload_size(native_->conn);
}

std::string Connection::TlsVersion() const {
  if (!native_->session) return {};
  const char* name = gnutls_protocol_get_name(gnutls_protocol_get_version(native_->session));
  return name ? name : "";
}

asio::ip::udp::endpoint Connection::RemoteEndpoint() const {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), &native_->remote, native_->remote_len);
  ep.resize(native_->remote_len);
  return ep;
}

// Creates the ngtcp2 connection, then the TLS session, and ties them to each other. It may return
// halfway at any step: Native's destructor frees whichever of the two handles exists. The remote
// address must already be stored, since Path() is built from it.
base::Status Connection::InitClient(const ClientOptions& options, const sockaddr* local,
                                    socklen_t local_len) {
  Native& n = *native_;
  std::memcpy(&n.local, local, local_len);
  n.local_len = local_len;
  n.alpn = options.alpn;
  transport_ = options.transport;
  ngtcp2_cid dcid, scid;
  dcid.datalen = kCidLen;
  scid.datalen = kCidLen;
  if (auto st = RandomBytes({dcid.data, kCidLen}); !st) return st;
  if (auto st = RandomBytes({scid.data, kCidLen}); !st) return st;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ApplySettings(settings, params, transport_);
  ngtcp2_callbacks cb = MakeCallbacks(false);
  ngtcp2_path path = n.Path();
  int rv = ngtcp2_conn_client_new(&n.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(LiberrText(rv));
  // Zero leaves keep-alive packets off.
  if (transport_.keep_alive.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(n.conn,
                                       static_cast<ngtcp2_duration>(transport_.keep_alive.count()));
  }

  // QUIC does not use TLS's end-of-early-data message, so GnuTLS is told to leave it out.
  if ((rv = gnutls_init(&n.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    return std::unexpected(TlsError(rv));
  }
  if ((rv = gnutls_priority_set(n.session, Tls13Priority())) != 0)
    return std::unexpected(TlsError(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(n.session) != 0) {
    return std::unexpected(base::Error("tls: cannot configure QUIC client session"));
  }
  // The crypto helpers get from the session to the connection through this pointer, so it must be
  // set before the handshake starts.
  gnutls_session_set_ptr(n.session, &n.conn_ref);
  if (!options.roots) return std::unexpected(base::Error("tls: no root certificates"));
  rv = gnutls_credentials_set(n.session, GNUTLS_CRD_CERTIFICATE, options.roots->Credentials());
  if (rv != 0) return std::unexpected(TlsError(rv));
  if (!options.alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                         static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(n.session, &proto, 1, 0);
  }
  asio::error_code ec;
  asio::ip::make_address(options.server_name, ec);
  if (ec) {  // a DNS name travels as SNI; an address literal never does
    gnutls_server_name_set(n.session, GNUTLS_NAME_DNS, options.server_name.data(),
                           options.server_name.size());
  }
  // Makes the handshake fail unless the certificate is valid for this name. GnuTLS keeps the
  // pointer and not a copy, so `options` has to live through the handshake; Dial holds it in its
  // coroutine frame meanwhile.
  gnutls_session_set_verify_cert(n.session, options.server_name.c_str(), 0);
  ngtcp2_conn_set_tls_native_handle(n.conn, n.session);
  return {};
}

Awaitable<base::Result<std::shared_ptr<Connection>>> Connection::Dial(
    const base::Context& ctx, asio::ip::udp::endpoint remote, ClientOptions options) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Connection> c(new Connection(executor, false));
  c->io_ = std::make_unique<Io>(executor);
  asio::error_code ec;
  c->io_->socket.open(remote.protocol(), ec);
  if (!ec) c->io_->socket.non_blocking(true, ec);
  if (!ec) c->io_->socket.connect(remote, ec);
  if (ec)
    co_return std::unexpected(
        base::Error::Sys(ec.value(), "dial udp " + remote.address().to_string()));
  // On a connected socket the kernel delivers only this peer's datagrams, and Io::Send leaves the
  // destination address out.
  c->io_->connected = true;
  Io::EnableOffloads(c->io_->socket.native_handle());
  auto local = c->io_->socket.local_endpoint(ec);
  if (ec) co_return std::unexpected(base::Error::Sys(ec.value(), "getsockname"));
  std::memcpy(&c->native_->remote, remote.data(), remote.size());
  c->native_->remote_len = static_cast<socklen_t>(remote.size());
  if (auto st = c->InitClient(options, local.data(), static_cast<socklen_t>(local.size())); !st) {
    co_return std::unexpected(st.error());
  }
  // Started only after InitClient succeeded, as the loop feeds datagrams to the ngtcp2 connection.
  // The Flush after it sends the first handshake packet.
  asio::co_spawn(executor, c->ClientReadLoop(), asio::detached);
  c->Flush();
  // The condition is tested again after every wakeup, because success, the end of the connection
  // and cancellation all lead here.
  while (!c->handshake_done_ && !c->ended_ && !ctx.Done())
    co_await loop::Wait(c->handshake_, std::nullopt, &ctx);
  if (c->ended_) co_return std::unexpected(*c->error_);
  if (!c->handshake_done_) {
    // The caller gave up first. Closing also ends the read loop, which would otherwise keep the
    // connection alive.
    c->Close(0, "");
    co_return std::unexpected(*ctx.Err());
  }
  co_return c;
}

Awaitable<void> Connection::ClientReadLoop() {
  // Keeps the connection alive while the loop is suspended, so a client connection exists at least
  // until it has ended and this coroutine returns.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kRecvBuffer);
  while (!ended_) {
    asio::error_code ec;
    co_await io_->socket.async_wait(asio::socket_base::wait_read,
                                    asio::redirect_error(asio::use_awaitable, ec));
    if (ended_) break;
    if (ec) {
      end(base::Error::Sys(ec.value(), "udp receive"));
      break;
    }
    // At most 64 receives per wakeup, so a steady stream of datagrams cannot hold back the flush
    // and the other work of the executor.
    for (int i = 0; i < 64 && !ended_; ++i) {
      auto r = io_->Receive(buf.data(), buf.size());
      if (!r) {
        end(r.error());
        break;
      }
      if (!*r) break;
      const Io::Received& got = **r;
      // The kernel may join datagrams of one size into a single receive. With 3000 bytes and
      // segments of 1200, Feed gets 1200, 1200 and 600. Each packet may end the connection, hence
      // the test of ended_ between them.
      for (std::size_t off = 0; off < got.len && !ended_; off += got.segment) {
        Feed(buf.data() + off, std::min(got.segment, got.len - off),
             reinterpret_cast<const sockaddr*>(&got.from), got.from_len);
      }
    }
    // After the readers and writers this batch woke have run, so that their replies and returned
    // credit share packets with the acknowledgements instead of following them.
    ScheduleFlush();
  }
}

void Connection::Feed(const std::uint8_t* data, std::size_t len, const sockaddr* from,
                      socklen_t from_len) {
  if (ended_) return;
  ngtcp2_path path = native_->Path();
  // The datagram's real source address replaces the stored one, which lets ngtcp2 notice when the
  // peer's address changes.
  path.remote = {const_cast<sockaddr*>(from), from_len};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(native_->conn, &path, &pi, data, len, NowTs());
  if (rv == 0) return;
  // The peer has closed the connection. Nothing may be sent in answer, so it ends at once with the
  // peer's own error.
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_conn_get_connection_close_error(native_->conn, &ccerr);
    end(CloseErrorText(ccerr, true));
    return;
  }
  FailWith(rv);
}

void Connection::FailWith(int liberr) {
  if (ended_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  base::Error err = LiberrText(liberr);
  // Checked first, because `liberr` then says only that a callback failed.
  if (handshake_error_) {
    err = *handshake_error_;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, 120, nullptr, 0);
  } else if (liberr == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(native_->conn);
    int tls = ngtcp2_conn_get_tls_error(native_->conn);
    err = tls != 0 ? TlsError(tls)
                   : base::Error(fmt::format("tls: handshake failed with alert {}", alert));
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
  } else if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE) {
    // Both cases end without a closing packet.
    end(liberr == NGTCP2_ERR_IDLE_CLOSE ? base::Error("timeout: no recent network activity") : err);
    return;
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, liberr, nullptr, 0);
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  // Reuses the buffer that may still hold a pending batch or packets of the running Flush. They
  // are given up, since end() follows. The send must come before end(), which closes a client's
  // socket.
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
      native_->conn, &ps.path, &pi, native_->out.data(), kMaxUdpPayload, &ccerr, NowTs());
  if (n > 0) {
    (void)SendDatagrams(native_->out.data(), static_cast<std::size_t>(n),
                        static_cast<std::size_t>(n));
  }
  end(err);
}

Connection::Io& Connection::SocketIo() { return engine_ ? engine_->SocketIo() : *io_; }

base::Result<bool> Connection::SendDatagrams(const std::uint8_t* data, std::size_t len,
                                             std::size_t segment) {
  return SocketIo().Send(reinterpret_cast<const sockaddr*>(&native_->remote), native_->remote_len,
                         data, len, segment);
}

std::shared_ptr<StreamState> Connection::StreamFor(std::int64_t id) {
  // Looks the stream up and creates its state on first use, both for streams opened here and for
  // those of the peer.
  auto& slot = native_->streams[id];
  if (!slot) {
    slot = std::make_shared<StreamState>();
    slot->id = id;
    // Adds the stream's buffered bytes to the connection's total, the figure OverSendBudget and
    // WakeBudgetWaiters compare with the shared limit.
    slot->tx.CountInto(&tx_total_);
  }
  return slot;
}

void Connection::MakeReady(const std::shared_ptr<StreamState>& s) {
  // `queued` keeps a stream from standing in the send queue twice, however often it is written to
  // before the next flush.
  if (!s->queued && s->Ready()) {
    s->queued = true;
    native_->send_queue.push_back(s);
  }
  ScheduleFlush();
}

// Both conditions must hold, so a stream below its floor may still write when others have used up
// the shared budget. With a budget of 1000 and a floor of 100, a stream holding 40 bytes passes at
// a total of 1000, and the total may therefore exceed the budget.
bool Connection::OverSendBudget(const StreamState& s) const {
  return tx_total_ >= transport_.connection_send_buffer &&
         s.tx.size() >= transport_.stream_send_floor;
}

void Connection::WakeBudgetWaiters() {
  if (budget_waiters_.empty() || tx_total_ >= transport_.connection_send_buffer) return;
  // The list is taken out whole and each mark cleared before the wakeup, so a writer that finds
  // the budget used up again can register anew. Streams that are gone by now are skipped.
  for (const std::weak_ptr<StreamState>& waiter : std::exchange(budget_waiters_, {})) {
    if (auto s = waiter.lock()) {
      s->waits_for_budget = false;
      s->writable.Notify();
    }
  }
}

void Connection::Consumed(StreamState& s, std::size_t n) {
  if (ended_ || n == 0) return;
  // A closed stream has no window of its own left, but its bytes still count against the
  // connection's window, which is credited in either case.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(native_->conn, s.id, n);
  ngtcp2_conn_extend_max_offset(native_->conn, n);
  ScheduleFlush();
}

void Connection::ScheduleFlush() {
  // Many requests within one turn of the executor become a single flush, which lets data of
  // several writes share packets.
  if (flush_pending_ || ended_) return;
  flush_pending_ = true;
  asio::post(executor_, [self = shared_from_this()] {
    // Cleared before the flush, so that a request made while it runs posts another one.
    self->flush_pending_ = false;
    self->Flush();
  });
}

// ngtcp2 0.12 has no aggregate write: each call writes one packet. Packets are therefore written
// one at a time into a batch that goes out as a single send with UDP segmentation offload, which
// takes segments of one size (only the last may be shorter).
void Connection::Flush() {
  // `out` may still hold a batch the socket refused. It has to leave before new packets are
  // written over it.
  if (ended_ || !SendPending()) return;
  Native& n = *native_;
  ngtcp2_tstamp ts = NowTs();
  std::size_t max_pkt = ngtcp2_conn_get_path_max_tx_udp_payload_size(n.conn);
  // Room for the largest datagram this side may send: ngtcp2 keeps ordinary packets to the path's
  // size by itself, and a path MTU probe that does not fit is silently never sent, which would pin
  // every datagram at the 1200-byte minimum.
  std::size_t room = ngtcp2_conn_get_max_tx_udp_payload_size(n.conn);
  // The number of packets ngtcp2 lets out in one burst: a quantum of 14520 bytes with packets of
  // 1452 gives 10. At least one is allowed, so a small quantum cannot stop sending.
  std::size_t limit = std::max<std::size_t>(ngtcp2_conn_get_send_quantum(n.conn) / max_pkt, 1);
  GsoBatch batch(n.out.data(),
                 [this](std::size_t len, std::size_t segment) { return SendBatch(len, segment); });
  std::size_t packets = 0;
  while (packets < limit && !ended_) {
    std::optional<std::size_t> size = WritePacket(batch.Tail(), room, ts);
    // The packet is still open for more data. The batch has not advanced, so the next call
    // continues in the same buffer, as ngtcp2 requires.
    if (!size) continue;
    // Nothing more to send, or congestion control or pacing holds it back for now.
    if (*size == 0) break;
    ++packets;
    if (!batch.Add(*size)) break;
  }
  // After a failure `out` may hold the closing packet instead of the batch, so Finish must not
  // run.
  if (ended_) return;
  batch.Finish();
  if (ended_) return;
  // Tells ngtcp2 when this burst left, from which it paces the next one.
  ngtcp2_conn_update_pkt_tx_time(n.conn, ts);
  if (n.pending_len > 0) {
    // The nested call retries the batch through SendPending. If the socket still refuses, it
    // registers the wait and returns; the flush run by that wait goes on from there.
    Flush();  // waits for the socket
    return;
  }
  // The burst limit stopped the loop while streams still had data. Posting the next round lets
  // other work of the executor run in between.
  if (packets >= limit && !n.send_queue.empty()) ScheduleFlush();
  ArmTimer();
}

// True when `out` is free for new packets. A batch sent one datagram at a time may have gone out
// in part before the socket blocked; it is then repeated from the start, which is harmless because
// QUIC receivers discard duplicate packets.
bool Connection::SendPending() {
  Native& n = *native_;
  // One wait for the socket is enough; its handler flushes for everyone.
  if (n.waiting_writable) return false;
  if (n.pending_len == 0) return true;
  auto sent = SendDatagrams(n.out.data(), n.pending_len, n.pending_segment);
  if (!sent) {
    end(sent.error());
    return false;
  }
  if (!*sent) {
    n.waiting_writable = true;
    SocketIo().socket.async_wait(asio::socket_base::wait_write,
                                 [self = shared_from_this()](const asio::error_code&) {
                                   self->native_->waiting_writable = false;
                                   self->Flush();
                                 });
    return false;
  }
  n.pending_len = 0;
  return true;
}

bool Connection::SendBatch(std::size_t len, std::size_t segment) {
  auto sent = SendDatagrams(native_->out.data(), len, segment);
  if (!sent) {
    end(sent.error());
    return false;
  }
  if (!*sent) {  // kept for when the socket takes more
    // Only the lengths are stored. The bytes stay at the start of `out`, which nothing may
    // overwrite until SendPending has sent them.
    native_->pending_len = len;
    native_->pending_segment = segment;
  }
  return *sent;
}

// Streams that were reset, stopped, blocked or closed after being queued are not searched for at
// that moment but dropped here when they reach the front. Clearing `queued` lets MakeReady add
// them again.
StreamState* Connection::NextSender() {
  auto& queue = native_->send_queue;
  while (!queue.empty()) {
    auto& front = queue.front();
    if (front->Ready() && !front->closed) return front.get();
    front->queued = false;
    queue.pop_front();
  }
  return nullptr;
}

std::optional<std::size_t> Connection::WritePacket(std::uint8_t* out, std::size_t room,
                                                   std::uint64_t ts) {
  Native& n = *native_;
  StreamState* s = NextSender();  // held by the send queue's front
  // With no stream to serve, -1 makes ngtcp2 write a packet from acknowledgements, control frames
  // and retransmissions, or finish one left open by an earlier call.
  std::int64_t sid = -1;
  // A packet carries less than a block of the send buffer, so never more than two of its pieces.
  static_assert(base::ByteQueue::kBlockSize >= kMaxUdpPayload);
  ngtcp2_vec vec[2];
  std::size_t nvec = 0;
  // Leaves a packet open when it has room, so that small pieces of several streams can share it.
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  bool with_fin = false;
  if (s) {
    sid = s->id;
    std::span<const std::uint8_t> pieces[std::size(vec)];
    nvec = s->tx.Gather(s->tx_sent, pieces);
    std::size_t offered = 0;
    for (std::size_t i = 0; i < nvec; ++i) {
      vec[i] = {const_cast<std::uint8_t*>(pieces[i].data()), pieces[i].size()};
      offered += pieces[i].size();
    }
    // The FIN is offered only when the pieces reach the end of `tx`. With 3000 bytes in `tx` and
    // 1800 sent, that takes an offer of 1200. A stream closed with nothing unsent offers no pieces
    // and gets a FIN on its own.
    if (s->fin_requested && s->tx_sent + offered == s->tx.size()) {
      flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      with_fin = true;
    }
  }
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize ndatalen = -1;
  ngtcp2_ssize nwrite = ngtcp2_conn_writev_stream(n.conn, &ps.path, &pi, out, room, &ndatalen,
                                                  flags, sid, vec, nvec, ts);
  bool taken = nwrite >= 0 || nwrite == NGTCP2_ERR_WRITE_MORE;
  // ndatalen stays -1 when the packet had no place for stream data; the stream then keeps its turn
  // at the front.
  if (s && taken && ndatalen >= 0) {
    s->tx_sent += static_cast<std::size_t>(ndatalen);
    // If ngtcp2 took only part of the data, the FIN was not sent either and is offered again
    // later.
    if (with_fin && s->tx_sent == s->tx.size()) s->fin_sent = true;
    // Takes the reference over before the pop, since the queue's may be the last one keeping `s`
    // alive.
    std::shared_ptr<StreamState> front = std::move(n.send_queue.front());
    n.send_queue.pop_front();  // round robin between streams
    if (s->Ready()) {
      n.send_queue.push_back(std::move(front));
    } else {
      s->queued = false;
    }
  }
  if (nwrite >= 0) return static_cast<std::size_t>(nwrite);
  if (nwrite == NGTCP2_ERR_WRITE_MORE) return std::nullopt;  // the packet has room for more
  if (s && nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
    // Off the queue until ExtendStreamData reports new credit from the peer.
    s->blocked = true;
  } else if (s && (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND)) {
    if (!s->write_reset && !s->tx_stopped) s->tx_stopped = 0;  // the peer's STOP_SENDING reset it
    s->writable.Notify();
  } else {
    FailWith(static_cast<int>(nwrite));
    // FailWith ran end(), which emptied the send queue, so neither `s` nor the queue's front may
    // be used after it. Zero stops the loop in Flush.
    return 0;
  }
  s->queued = false;
  n.send_queue.pop_front();
  return std::nullopt;
}

// The timer only ever moves earlier: ngtcp2's expiry changes on nearly every flush (pacing), and
// moving the timer each time costs system calls. A later expiry waits for the armed firing, which
// then re-arms for it.
void Connection::ArmTimer() {
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(native_->conn);
  // Also covers an idle connection: ngtcp2 returns UINT64_MAX when nothing is due, which is never
  // earlier.
  if (expiry >= armed_expiry_) return;
  armed_expiry_ = expiry;
  timer_.expires_at(FromTs(expiry));
  // Setting a new time cancels the older wait, whose handler gets an error and returns. The weak
  // reference keeps an armed timer from holding the connection alive.
  timer_.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) {
      // Nothing is armed any more, so the next ArmTimer accepts whatever expiry it finds.
      self->armed_expiry_ = UINT64_MAX;
      self->OnTimer();
    }
  });
}

void Connection::OnTimer() {
  if (ended_) return;
  ngtcp2_tstamp now = NowTs();
  if (now < ngtcp2_conn_get_expiry(native_->conn)) return ArmTimer();  // it moved later
  int rv = ngtcp2_conn_handle_expiry(native_->conn, now);
  if (rv != 0) return FailWith(rv);
  // Sends what the expiry made due, such as probes and retransmissions, and arms the timer again.
  Flush();
}

void Connection::end(base::Error error) {
  // The first error wins. Later failures and closes find the connection ended and change nothing.
  if (ended_) return;
  ended_ = true;
  ended_flag_.store(true, std::memory_order_release);
  error_ = std::move(error);
  timer_.cancel();
  // Taken out of the map before the wakeups, so that nothing changes it during the loop. Readers
  // still get the bytes in their own state first and then this error.
  auto streams = std::move(native_->streams);
  native_->streams.clear();
  native_->send_queue.clear();
  for (auto& [id, s] : streams) {
    s->readable.Notify();
    s->writable.Notify();
  }
  // Breaks the reference cycle of streams that were never accepted. ended_ is already set, so
  // their destructors do not call into ngtcp2.
  incoming_.clear();
  lifetime_.Notify();
  handshake_.Notify();
  streams_credit_.Notify();
  accepted_.Notify();
  if (io_) {
    asio::error_code ec;
    io_->socket.close(ec);
  }
  if (engine_) {
    // Forget may drop the listener's reference, which could be the last, while this method is
    // still running.
    auto keep = shared_from_this();
    engine_->Forget(*this);
  }
}

void Connection::Close(std::uint64_t code, std::string_view reason) {
  if (ended_) return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(
      &ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  // In these periods the connection is already being closed, and no further close is written.
  if (!ngtcp2_conn_is_in_closing_period(native_->conn) &&
      !ngtcp2_conn_is_in_draining_period(native_->conn)) {
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n = ngtcp2_conn_write_connection_close(
        native_->conn, &ps.path, &pi, native_->out.data(), kMaxUdpPayload, &ccerr, NowTs());
    if (n > 0)
      (void)SendDatagrams(native_->out.data(), static_cast<std::size_t>(n),
                          static_cast<std::size_t>(n));
  }
  end(CloseErrorText(ccerr, false));
}

void Connection::CloseFromAnyThread(std::uint64_t code, std::string reason) {
  // The atomic flag is set at once for readers on other threads. ended_ belongs to the executor
  // and changes only when the posted Close runs; if it were set here, Close would return without
  // sending anything.
  ended_flag_.store(true, std::memory_order_release);
  asio::post(executor_, [self = shared_from_this(), code, reason = std::move(reason)] {
    self->Close(code, reason);
  });
}

Awaitable<base::Result<Stream>> Connection::OpenStream(const base::Context& ctx) {
  auto self = shared_from_this();
  for (;;) {
    if (ended_) co_return std::unexpected(*error_);
    if (auto err = ctx.Err()) co_return std::unexpected(*err);
    std::int64_t id = -1;
    int rv = ngtcp2_conn_open_bidi_stream(native_->conn, &id, nullptr);
    if (rv == 0) co_return Stream(self, StreamFor(id));
    // Only a lack of stream IDs is worth waiting for; the peer grants more as streams finish.
    // Other errors go to the caller.
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return std::unexpected(LiberrText(rv));
    co_await loop::Wait(streams_credit_, std::nullopt, &ctx);
  }
}

Awaitable<base::Result<Stream>> Connection::AcceptStream(const base::Context& ctx) {
  auto self = shared_from_this();
  for (;;) {
    // Looked at before the error and the context, so a stream that has already arrived is handed
    // out even to a cancelled caller.
    if (!incoming_.empty()) {
      Stream s = std::move(incoming_.front());
      incoming_.erase(incoming_.begin());
      co_return s;
    }
    if (ended_) co_return std::unexpected(*error_);
    if (auto err = ctx.Err()) co_return std::unexpected(*err);
    co_await loop::Wait(accepted_, std::nullopt, &ctx);
  }
}

// ---------------------------------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<StreamState> state)
    : conn_(std::move(conn)), state_(std::move(state)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is let go first, which cancels any direction it had not finished.
    Release();
    conn_ = std::move(other.conn_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Stream::~Stream() { Release(); }

void Stream::Release() {
  if (!state_ || !conn_) return;
  StreamState& s = *state_;
  if (!conn_->ended_ && !s.closed) {
    // A direction that was ended properly is left alone: after CloseWrite the connection still
    // delivers the buffered bytes and the FIN, although no Stream object remains.
    if (!s.fin_requested && !s.write_reset) CancelWrite(0);
    if (!s.rx_fin && !s.rx_reset && !s.read_stopped) CancelRead(0);
  }
  state_.reset();
  conn_.reset();
}

std::int64_t Stream::Id() const { return state_ ? state_->id : -1; }

std::size_t Stream::Unacked() const { return state_ ? state_->tx.size() : 0; }

// Callers ask only when `rx` is empty, so received bytes come before any error. A FIN is tested
// before the end of the connection: a stream that arrived completely ends normally even if the
// connection has failed since.
std::optional<base::Error> Stream::ReadBlocker(const StreamState& s, const Connection& conn) {
  if (s.read_stopped) {
    return base::Error(fmt::format("stream {} canceled by local with error code 0", s.id));
  }
  if (s.rx_reset) {
    return base::Error(
        fmt::format("stream {} canceled by remote with error code {}", s.id, *s.rx_reset));
  }
  if (s.rx_fin) return protocol::kErrEndOfStream;
  if (conn.ended_) return *conn.error_;
  if (s.read_deadline && Clock::now() >= *s.read_deadline) return kErrDeadline;
  return std::nullopt;
}

Awaitable<base::Result<std::size_t>> Stream::ReadSome(std::span<std::uint8_t> buf) {
  // Copies of both pointers, because the Stream may be moved or destroyed while this coroutine is
  // suspended.
  auto conn = conn_;
  auto st = state_;
  StreamState& s = *st;
  for (;;) {
    if (!s.rx.empty()) {
      std::size_t n = s.rx.CopyOut(0, buf);
      s.rx.Consume(n);
      conn->Consumed(s, n);
      co_return n;
    }
    if (auto blocker = ReadBlocker(s, *conn)) co_return std::unexpected(*blocker);
    // An empty buffer reports errors but never waits.
    if (buf.empty()) co_return 0;
    co_await loop::Wait(s.readable, s.read_deadline);
  }
}

Awaitable<base::Status> Stream::ReadWith(const Use& use) {
  auto conn = conn_;
  auto st = state_;
  StreamState& s = *st;
  for (;;) {
    std::span<const std::uint8_t> front[1];
    if (s.rx.Gather(0, front) == 1) {
      // `use` sees the first contiguous piece without a copy and returns how many bytes it took.
      // The rest stays for the next read, and if it fails nothing is consumed.
      auto used = use(front[0]);
      if (!used) co_return std::unexpected(used.error());
      s.rx.Consume(*used);
      conn->Consumed(s, *used);
      co_return base::Status{};
    }
    if (auto blocker = ReadBlocker(s, *conn)) co_return std::unexpected(*blocker);
    co_await loop::Wait(s.readable, s.read_deadline);
  }
}

Awaitable<base::Status> Stream::ReadFull(std::span<std::uint8_t> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = co_await ReadSome(buf.subspan(done));
    if (!n) {
      // An end between two reads is a normal end of stream, an end inside one is not. With 4 bytes
      // wanted, an end after 2 gives kErrUnexpectedEnd and an end after 0 gives kErrEndOfStream.
      if (n.error() == protocol::kErrEndOfStream && done > 0)
        co_return std::unexpected(protocol::kErrUnexpectedEnd);
      co_return std::unexpected(n.error());
    }
    done += *n;
  }
  co_return base::Status{};
}

// Returns once the data is buffered, not when the peer has it. The limit is tested before the
// append and the data is never split: with a limit of 100 and 99 bytes buffered, a write of 50 is
// accepted whole and leaves 149. `data` must stay valid until the coroutine finishes.
Awaitable<base::Status> Stream::Write(std::span<const std::uint8_t> data) {
  auto conn = conn_;
  auto st = state_;
  StreamState& s = *st;
  for (;;) {
    if (s.tx_stopped) {
      co_return std::unexpected(base::Error(
          fmt::format("stream {} canceled by remote with error code {}", s.id, *s.tx_stopped)));
    }
    if (s.write_reset) {
      co_return std::unexpected(
          base::Error(fmt::format("stream {} canceled by local with error code 0", s.id)));
    }
    if (conn->ended_) co_return std::unexpected(*conn->error_);
    if (s.fin_requested || s.closed) co_return std::unexpected(kErrWriteClosed);
    if (s.write_deadline && Clock::now() >= *s.write_deadline)
      co_return std::unexpected(kErrDeadline);
    const bool over_budget = conn->OverSendBudget(s);
    if (s.tx.size() < conn->transport_.send_buffer && !over_budget) break;
    // Registers the stream once however often the loop turns. A stream that waits only for its own
    // buffer to drain needs no entry, since Acked wakes it directly.
    if (over_budget && !std::exchange(s.waits_for_budget, true)) {
      conn->budget_waiters_.push_back(st);
    }
    co_await loop::Wait(s.writable, s.write_deadline);
  }
  s.tx.Append(data);
  conn->MakeReady(st);
  co_return base::Status{};
}

base::Status Stream::CloseWrite() {
  StreamState& s = *state_;
  if (s.fin_requested) return {};
  if (conn_->ended_) return std::unexpected(*conn_->error_);
  if (s.write_reset || s.tx_stopped) return {};
  // Only marks the end; the FIN leaves after the bytes still in `tx`. Later writes are refused
  // with kErrWriteClosed.
  s.fin_requested = true;
  conn_->MakeReady(state_);
  return {};
}

void Stream::Cancel(std::uint64_t code) {
  CancelWrite(code);
  CancelRead(code);
}

void Stream::CancelRead(std::uint64_t code) {
  StreamState& s = *state_;
  if (s.read_stopped) return;
  // Makes RecvStreamData drop data that arrives from now on and return its credit at once.
  s.read_stopped = true;
  std::size_t buffered = s.rx.size();
  s.rx.Consume(buffered);
  s.readable.Notify();
  if (conn_->ended_ || s.closed) return;
  ngtcp2_conn_shutdown_stream_read(conn_->native_->conn, s.id, code);
  conn_->Consumed(s, buffered);
}

void Stream::CancelWrite(std::uint64_t code) {
  StreamState& s = *state_;
  if (s.write_reset) return;
  // Makes Ready() false, so bytes not yet sent stay unsent and the stream drops out of the send
  // queue at its next turn.
  s.write_reset = true;
  s.writable.Notify();
  if (conn_->ended_ || s.closed) return;
  ngtcp2_conn_shutdown_stream_write(conn_->native_->conn, s.id, code);
  // The reset frame leaves with the next flush; without this it would wait for other traffic or
  // the timer.
  conn_->ScheduleFlush();
}

void Stream::SetDeadline(std::optional<Clock::time_point> when) {
  SetReadDeadline(when);
  SetWriteDeadline(when);
}

void Stream::SetReadDeadline(std::optional<Clock::time_point> when) {
  state_->read_deadline = when;
  // A reader already waiting still uses the old deadline. The wakeup makes it go round its loop
  // and wait with the new one, or fail if that has passed; nullopt removes the limit.
  state_->readable.Notify();
}

void Stream::SetWriteDeadline(std::optional<Clock::time_point> when) {
  state_->write_deadline = when;
  state_->writable.Notify();
}

base::Status RandomBytes(std::span<std::uint8_t> out) {
  int rv = gnutls_rnd(GNUTLS_RND_RANDOM, out.data(), out.size());
  if (rv != 0) return std::unexpected(TlsError(rv));
  return {};
}

}  // namespace tovik::quic
