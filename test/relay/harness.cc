#include "test/relay/harness.h"

#include <cstdlib>

namespace tovik::testrelay {

const Pki& test_pki() {
  static const Pki pki = [] {
    auto minted = MintPki({"relay.test"}, {"127.0.0.1"});
    if (!minted) std::abort();
    return *minted;
  }();
  return pki;
}

std::shared_ptr<const agent::RootPool> test_roots() {
  static const std::shared_ptr<const agent::RootPool> roots = [] {
    auto pool = std::make_shared<agent::RootPool>();
    pool->add_pem(test_pki().ca_pem);
    return pool;
  }();
  return roots;
}

Options relay_options(Behaviour behaviour) {
  Options o;
  o.cert_pem = test_pki().cert_pem;
  o.key_pem = test_pki().key_pem;
  o.token = std::string(kToken);
  o.behaviour = std::move(behaviour);
  return o;
}

agent::Config client_config(const Relay& relay) {
  agent::Config c;
  c.relay_addr = relay.addr();
  auto tls = std::make_shared<agent::TLSConfig>();
  tls->roots = test_roots();
  c.tls_config = tls;
  c.device_id = "device-1";
  c.node_id = std::string(kNode);
  c.token = std::string(kToken);
  return c;
}

}  // namespace tovik::testrelay

namespace tovik::testrelay {

ConnectionPair connect_pair(asio::io_context& io, agent::quic::TransportSettings transport) {
  ConnectionPair pair;
  auto creds = agent::ServerCredentials::from_pem(test_pki().cert_pem, test_pki().key_pem);
  if (!creds) std::abort();
  agent::quic::ServerOptions server{*creds, std::string(agent::kALPN), transport};
  auto listener = agent::quic::Listener::listen(io.get_executor(),
                                                {asio::ip::make_address("127.0.0.1"), 0}, server);
  if (!listener) std::abort();
  pair.listener = *listener;
  agent::quic::ClientOptions client{"127.0.0.1", test_roots(), std::string(agent::kALPN),
                                    transport};
  auto conn = run(io, agent::quic::Connection::dial(base::Context::background(),
                                                    pair.listener->local_endpoint(), client));
  if (!conn) std::abort();
  pair.client = *conn;
  auto accepted = run(io, pair.listener->accept(base::Context::background()));
  if (!accepted) std::abort();
  pair.server = *accepted;
  return pair;
}

StreamPair stream_pair(asio::io_context& io, ConnectionPair& pair) {
  StreamPair streams;
  auto opened = run(io, pair.client->open_stream(base::Context::background()));
  if (!opened) std::abort();
  streams.client = std::move(*opened);
  static const std::uint8_t hello[1] = {'!'};
  if (!run(io, streams.client.write(hello))) std::abort();
  auto accepted = run(io, pair.server->accept_stream(base::Context::background()));
  if (!accepted) std::abort();
  streams.server = std::move(*accepted);
  std::uint8_t first[1];
  if (!run(io, streams.server.read_full(first))) std::abort();
  return streams;
}

}  // namespace tovik::testrelay
