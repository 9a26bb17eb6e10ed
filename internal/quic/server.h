// The server side of the QUIC engine: one UDP socket, any number of connections. Only the test
// relay and the tests link it.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/quic/quic.h"

namespace tovik::quic {

// A certificate chain and its key, both PEM.
class ServerCredentials {
 public:
  static base::Result<std::shared_ptr<const ServerCredentials>> FromPem(std::string_view cert_pem,
                                                                        std::string_view key_pem);
  static base::Result<std::shared_ptr<const ServerCredentials>> FromFiles(
      const std::string& cert_path, const std::string& key_path);
  ~ServerCredentials();
  ServerCredentials(const ServerCredentials&) = delete;
  ServerCredentials& operator=(const ServerCredentials&) = delete;

  gnutls_certificate_credentials_t Credentials() const { return credentials_; }

 private:
  ServerCredentials() = default;
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

struct ServerOptions {
  std::shared_ptr<const ServerCredentials> credentials;
  std::string alpn;  // empty: select none (a peer that requires one then fails)
  TransportSettings transport;
};

class Listener {
 public:
  static base::Result<std::shared_ptr<Listener>> Listen(asio::any_io_executor executor,
                                                        asio::ip::udp::endpoint local,
                                                        ServerOptions options);
  ~Listener();

  asio::ip::udp::endpoint LocalEndpoint() const;
  // The next connection whose handshake completed.
  Awaitable<base::Result<std::shared_ptr<Connection>>> Accept(const base::Context& ctx);
  // Stops receiving and ends every connection without a word to the peers.
  void Close();

 private:
  explicit Listener(std::shared_ptr<ServerEngine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<ServerEngine> engine_;
};

}  // namespace tovik::quic
