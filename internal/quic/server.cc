/*
 * Accepts QUIC connections on one UDP socket. ReadLoop receives datagrams and Dispatch hands them
 * to a connection by destination connection ID, creating one when a valid first packet has an
 * unknown ID. A connection reports back through the ServerSide methods, which change the routing
 * table and queue finished handshakes for Listener::Accept. All of this shares the ServerEngine's
 * state without locks, so it has to run on one thread or strand at a time.
 */
#include "internal/quic/server.h"

#include <fmt/format.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <unordered_set>

#include "internal/base/files.h"
#include "internal/quic/engine.h"
#include "internal/quic/tls.h"

namespace tovik::quic {

class ServerEngine final : public ServerSide, public std::enable_shared_from_this<ServerEngine> {
 public:
  ServerEngine(asio::any_io_executor executor, ServerOptions options)
      : executor(executor), io(executor), options(std::move(options)) {}

  asio::any_io_executor executor;
  Connection::Io io;
  ServerOptions options;
  sockaddr_storage local{};
  socklen_t local_len = 0;
  // Holds an entry per connection ID, so one connection appears under several keys and stays alive
  // while any of them remains.
  std::unordered_map<std::string, std::shared_ptr<Connection>> by_cid;
  std::deque<std::shared_ptr<Connection>> accepted;
  loop::Notifier accept_ready;
  bool closed = false;

  Awaitable<void> ReadLoop();
  void Dispatch(const std::uint8_t* data, std::size_t len, const Connection::Io::Received& r,
                std::unordered_set<Connection*>& touched,
                std::vector<std::shared_ptr<Connection>>& keep);

  Connection::Io& SocketIo() override { return io; }
  void Route(const std::string& cid, const std::shared_ptr<Connection>& conn) override {
    by_cid[cid] = conn;
  }
  // The identity check keeps a connection from removing an ID that Route has since given to
  // another one.
  void Unroute(const std::string& cid, const Connection& conn) override {
    auto it = by_cid.find(cid);
    if (it != by_cid.end() && it->second.get() == &conn) by_cid.erase(it);
  }
  void Established(std::shared_ptr<Connection> conn) override {
    accepted.push_back(std::move(conn));
    accept_ready.Notify();
  }
  // Erasing the routes can release the map's last reference, so the caller must hold the
  // connection: its cids_ are still in use here.
  void Forget(Connection& conn) override {
    for (const std::string& cid : conn.cids_) Unroute(cid, conn);
    conn.cids_.clear();
  }
};

base::Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::FromPem(
    std::string_view cert_pem, std::string_view key_pem) {
  // Owned from the start, so the destructor frees the GnuTLS credentials when loading the pair
  // fails.
  std::shared_ptr<ServerCredentials> creds(new ServerCredentials());
  gnutls_certificate_allocate_credentials(&creds->credentials_);
  gnutls_datum_t cert = Datum(cert_pem);
  gnutls_datum_t key = Datum(key_pem);
  int rv =
      gnutls_certificate_set_x509_key_mem(creds->credentials_, &cert, &key, GNUTLS_X509_FMT_PEM);
  if (rv < 0) return std::unexpected(TlsError(rv));
  return creds;
}

base::Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::FromFiles(
    const std::string& cert_path, const std::string& key_path) {
  auto cert = base::ReadRegularFile(cert_path, base::kMaxReadFile);
  if (!cert) return std::unexpected(cert.error());
  auto key = base::ReadRegularFile(key_path, base::kMaxReadFile);
  if (!key) return std::unexpected(key.error());
  return FromPem(*cert, *key);
}

ServerCredentials::~ServerCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

// Expects a header filled in by ngtcp2_accept and the socket addresses already stored in native_,
// since the path is read from there. After an error the connection is only partly set up and must
// be discarded.
base::Status Connection::InitServer(const void* header,
                                    const std::shared_ptr<const ServerCredentials>& creds,
                                    const std::string& alpn, const TransportSettings& transport) {
  const auto& hd = *static_cast<const ngtcp2_pkt_hd*>(header);
  Native& n = *native_;
  transport_ = transport;
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  if (auto st = RandomBytes({scid.data, kCidLen}); !st) return st;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ApplySettings(settings, params, transport_);
  // The client checks this ID against the one it first sent to, so the handshake fails without it.
  params.original_dcid = hd.dcid;
  ngtcp2_callbacks cb = MakeCallbacks(true);
  ngtcp2_path path = n.Path();
  int rv = ngtcp2_conn_server_new(&n.conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, this);
  if (rv != 0) return std::unexpected(LiberrText(rv));
  if ((rv = gnutls_init(&n.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA)) != 0) {
    return std::unexpected(TlsError(rv));
  }
  if ((rv = gnutls_priority_set(n.session, Tls13Priority())) != 0)
    return std::unexpected(TlsError(rv));
  if (ngtcp2_crypto_gnutls_configure_server_session(n.session) != 0) {
    return std::unexpected(base::Error("tls: cannot configure QUIC server session"));
  }
  // ngtcp2's crypto callbacks get only the TLS session and find the connection through this
  // pointer.
  gnutls_session_set_ptr(n.session, &n.conn_ref);
  rv = gnutls_credentials_set(n.session, GNUTLS_CRD_CERTIFICATE, creds->Credentials());
  if (rv != 0) return std::unexpected(TlsError(rv));
  if (!alpn.empty()) {
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                         static_cast<unsigned>(alpn.size())};
    gnutls_alpn_set_protocols(n.session, &proto, 1, GNUTLS_ALPN_MANDATORY);
  }
  ngtcp2_conn_set_tls_native_handle(n.conn, n.session);
  cids_.push_back(CidKey(scid.data, scid.datalen));
  // The client addresses packets to the ID it chose itself until it has seen the server's. Routing
  // both IDs brings a repeated first packet to this connection instead of starting a second one.
  cids_.push_back(CidKey(hd.dcid.data, hd.dcid.datalen));
  return {};
}

Awaitable<void> ServerEngine::ReadLoop() {
  // Keeps the engine alive while the coroutine is suspended, even when the Listener is gone.
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(kRecvBuffer);
  while (!closed) {
    asio::error_code ec;
    co_await io.socket.async_wait(asio::socket_base::wait_read,
                                  asio::redirect_error(asio::use_awaitable, ec));
    if (closed || ec) break;
    std::unordered_set<Connection*> touched;
    std::vector<std::shared_ptr<Connection>> keep;
    // Drains up to 64 receives per wake-up and flushes afterwards, so a burst is answered
    // together; the limit lets other work on the executor run under constant traffic.
    for (int i = 0; i < 64; ++i) {
      auto r = io.Receive(buf.data(), buf.size());
      if (!r || !*r) break;
      const Connection::Io::Received& got = **r;
      // One receive can return several datagrams joined by the kernel. With len 3000 and segment
      // 1200 the pieces are 1200, 1200 and 600 bytes.
      for (std::size_t off = 0; off < got.len; off += got.segment) {
        Dispatch(buf.data() + off, std::min(got.segment, got.len - off), got, touched, keep);
      }
    }
    for (auto& c : keep) {
      if (touched.contains(c.get())) c->ScheduleFlush();  // as in the client's read loop
    }
  }
}

void ServerEngine::Dispatch(const std::uint8_t* data, std::size_t len,
                            const Connection::Io::Received& r,
                            std::unordered_set<Connection*>& touched,
                            std::vector<std::shared_ptr<Connection>>& keep) {
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of the connection ID, so the fixed kCidLen is supplied.
  // Packets that fail here, including those that would need version negotiation, are dropped
  // without a reply.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
  auto it = by_cid.find(CidKey(vc.dcid, vc.dcidlen));
  std::shared_ptr<Connection> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    ngtcp2_pkt_hd hd;
    // Only a packet that can open a connection passes, so late packets for a forgotten connection
    // end here.
    if (ngtcp2_accept(&hd, data, len) != 0) return;
    c.reset(new Connection(executor, true));
    c->engine_ = shared_from_this();
    std::memcpy(&c->native_->local, &local, local_len);
    c->native_->local_len = local_len;
    std::memcpy(&c->native_->remote, &r.from, r.from_len);
    c->native_->remote_len = r.from_len;
    if (!c->InitServer(&hd, options.credentials, options.alpn, options.transport)) return;
    // Routes are added only after InitServer succeeds, so a failed connection never enters the
    // table.
    for (const std::string& cid : c->cids_) by_cid[cid] = c;
  }
  // Held until the batch has been flushed, because feeding a packet can remove the connection's
  // routes. The set makes it one entry per connection however many datagrams arrive.
  if (touched.insert(c.get()).second) keep.push_back(c);
  c->Feed(data, len, reinterpret_cast<const sockaddr*>(&r.from), r.from_len);
}

base::Result<std::shared_ptr<Listener>> Listener::Listen(asio::any_io_executor executor,
                                                         asio::ip::udp::endpoint local,
                                                         ServerOptions options) {
  auto engine = std::make_shared<ServerEngine>(executor, std::move(options));
  asio::error_code ec;
  engine->io.socket.open(local.protocol(), ec);
  // ReadLoop receives until nothing is left, which would block the thread on a blocking socket.
  if (!ec) engine->io.socket.non_blocking(true, ec);
  if (!ec) engine->io.socket.bind(local, ec);
  if (ec)
    return std::unexpected(
        base::Error::Sys(ec.value(), "listen udp " + local.address().to_string()));
  Connection::Io::EnableOffloads(engine->io.socket.native_handle());
  // Read back after binding, so that port 0 becomes the port the system chose; new connections
  // copy this address.
  auto bound = engine->io.socket.local_endpoint(ec);
  std::memcpy(&engine->local, bound.data(), bound.size());
  engine->local_len = static_cast<socklen_t>(bound.size());
  asio::co_spawn(executor, engine->ReadLoop(), asio::detached);
  return std::shared_ptr<Listener>(new Listener(engine));
}

Listener::~Listener() { Close(); }

asio::ip::udp::endpoint Listener::LocalEndpoint() const {
  asio::error_code ec;
  return engine_->io.socket.local_endpoint(ec);
}

Awaitable<base::Result<std::shared_ptr<Connection>>> Listener::Accept(const base::Context& ctx) {
  // A local reference, because the Listener may be destroyed during the wait. The queue is looked
  // at before the context, so a ready connection is returned even if the context has ended. After
  // a wake-up everything is checked again, as another caller may have taken the connection.
  auto engine = engine_;
  for (;;) {
    if (!engine->accepted.empty()) {
      auto c = std::move(engine->accepted.front());
      engine->accepted.pop_front();
      co_return c;
    }
    if (engine->closed) co_return std::unexpected(base::Error("agent: listener closed"));
    if (auto err = ctx.Err()) co_return std::unexpected(*err);
    co_await loop::Wait(engine->accept_ready, std::nullopt, &ctx);
  }
}

void Listener::Close() {
  if (engine_->closed) return;
  engine_->closed = true;
  std::vector<std::shared_ptr<Connection>> conns;
  // Ending a connection can lead back to Forget, which erases from by_cid, so the loop runs over a
  // copy. A connection is listed once per ID, and end is therefore called on it repeatedly.
  for (auto& [cid, c] : engine_->by_cid) conns.push_back(c);
  for (auto& c : conns) c->end(base::Error("agent: listener closed"));
  engine_->by_cid.clear();
  engine_->accepted.clear();
  engine_->accept_ready.Notify();
  asio::error_code ec;
  engine_->io.socket.close(ec);
}

}  // namespace tovik::quic
