// What the tests of the link share: running a coroutine to its end on a loop of the test's own,
// certificates minted once per process, and a relay with a client configuration that trusts it.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/link.h"
#include "test/relay/pki.h"
#include "test/relay/relay.h"

namespace tovik::testrelay {

// Runs `task` on `io` until it returns; whatever else runs on `io` keeps running meanwhile.
template <class T>
T RunTask(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) out.emplace(std::move(value));
  });
  io.restart();
  while (!out && !failure) io.run_one();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

// A CA, and a server certificate for "relay.test" and 127.0.0.1, minted on first use.
const Pki& TestPki();
// A root pool that trusts the test CA only.
std::shared_ptr<const quic::RootPool> TestRoots();

inline constexpr std::string_view kToken = "test-token";
inline constexpr std::string_view kNode = "node-1";

// Options of a relay that knows the test token and the test certificate.
Options RelayOptions(Behaviour behaviour = {});
// A client configuration for `relay` with a fixed node.
agent::Config ClientConfig(const Relay& relay);

// Both ends of one QUIC connection on `io`, with the test certificate and the relay's ALPN.
struct ConnectionPair {
  std::shared_ptr<quic::Listener> listener;
  std::shared_ptr<quic::Connection> client, server;
};
ConnectionPair ConnectPair(asio::io_context& io, quic::TransportSettings transport = {});

// A stream the client opened and the same stream as the server accepted it (after a first byte the
// client wrote and the server read, since streams reach the peer with their first data).
struct StreamPair {
  quic::Stream client, server;
};
StreamPair OpenStreamPair(asio::io_context& io, ConnectionPair& pair);

}  // namespace tovik::testrelay
