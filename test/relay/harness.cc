/*
 * Supplies relay tests with certificates, matching relay and client settings, and connected QUIC
 * pairs. Both sides draw on the same minted certificates and the same token, which is what lets
 * them accept each other. The pair helpers drive client and server on one io_context through
 * RunTask(), and abort the process when a step fails, so callers get a working pair or none.
 */
#include "test/relay/harness.h"

#include <cstdlib>

namespace tovik::testrelay {

// Minted once and then shared, so the CA in TestRoots() matches the server certificate.
const Pki& TestPki() {
  static const Pki kPki = [] {
    auto minted = MintPki({"relay.test"}, {"127.0.0.1"});
    if (!minted) std::abort();
    return *minted;
  }();
  return kPki;
}

std::shared_ptr<const quic::RootPool> TestRoots() {
  static const std::shared_ptr<const quic::RootPool> kRoots = [] {
    auto pool = std::make_shared<quic::RootPool>();
    pool->AddPem(TestPki().ca_pem);
    return pool;
  }();
  return kRoots;
}

Options RelayOptions(Behaviour behaviour) {
  Options o;
  o.cert_pem = TestPki().cert_pem;
  o.key_pem = TestPki().key_pem;
  o.token = std::string(kToken);
  o.behaviour = std::move(behaviour);
  return o;
}

agent::Config ClientConfig(const Relay& relay) {
  agent::Config c;
  c.relay_addr = relay.Addr();
  auto tls = std::make_shared<agent::TLSConfig>();
  tls->roots = TestRoots();
  c.tls_config = tls;
  c.device_id = "device-1";
  c.node_id = std::string(kNode);
  c.token = std::string(kToken);
  return c;
}

}  // namespace tovik::testrelay

namespace tovik::testrelay {

ConnectionPair ConnectPair(asio::io_context& io, quic::TransportSettings transport) {
  ConnectionPair pair;
  auto creds = quic::ServerCredentials::FromPem(TestPki().cert_pem, TestPki().key_pem);
  if (!creds) std::abort();
  quic::ServerOptions server{*creds, std::string(agent::kALPN), transport};
  auto listener =
      quic::Listener::Listen(io.get_executor(), {asio::ip::address_v4::loopback(), 0}, server);
  if (!listener) std::abort();
  pair.listener = *listener;
  quic::ClientOptions client{"127.0.0.1", TestRoots(), std::string(agent::kALPN), transport};
  // The listener shares `io`, so its half of the handshake runs while this waits.
  auto conn = RunTask(io, quic::Connection::Dial(base::Context::Background(),
                                                 pair.listener->LocalEndpoint(), client));
  if (!conn) std::abort();
  pair.client = *conn;
  auto accepted = RunTask(io, pair.listener->Accept(base::Context::Background()));
  if (!accepted) std::abort();
  pair.server = *accepted;
  return pair;
}

StreamPair OpenStreamPair(asio::io_context& io, ConnectionPair& pair) {
  StreamPair streams;
  auto opened = RunTask(io, pair.client->OpenStream(base::Context::Background()));
  if (!opened) std::abort();
  streams.client = std::move(*opened);
  static const std::uint8_t kHello[1] = {'!'};
  // Has to come before AcceptStream(), which would otherwise wait without end.
  if (!RunTask(io, streams.client.Write(kHello))) std::abort();
  auto accepted = RunTask(io, pair.server->AcceptStream(base::Context::Background()));
  if (!accepted) std::abort();
  streams.server = std::move(*accepted);
  std::uint8_t first[1];
  // Takes the greeting out again, so the caller's first read sees only its own data.
  if (!RunTask(io, streams.server.ReadFull(first))) std::abort();
  return streams;
}

}  // namespace tovik::testrelay
