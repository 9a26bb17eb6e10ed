// Trust roots and TLS settings of the relay link.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tovik::agent {

// A set of trusted root certificates, loaded once and shared by every connection (loading the
// system store costs milliseconds, so it is never done per connection).
class RootPool {
 public:
  RootPool();
  ~RootPool();
  RootPool(const RootPool&) = delete;
  RootPool& operator=(const RootPool&) = delete;

  // Adds the system's roots; the number added, or an error when the system store cannot be read.
  base::Result<int> AddSystem();
  // Adds every PEM certificate in `pem`; the number added.
  int AddPem(std::string_view pem);

  gnutls_certificate_credentials_t Credentials() const { return credentials_; }

 private:
  gnutls_certificate_credentials_t credentials_ = nullptr;
};

// The system roots (an empty pool when they cannot be loaded) plus every certificate of the PEM
// file at `path` when it is not empty. A file without one certificate fails with "agent: no CA
// certificate in PATH"; a file that cannot be read fails with the read error.
base::Result<std::shared_ptr<const RootPool>> LoadRootCAs(const std::string& path);

// What the link's TLS client needs. `Connect` works on a copy and never changes the caller's value.
struct TLSConfig {
  std::shared_ptr<const RootPool> roots;
  // Refused by `Connect`: the relay's certificate is always verified.
  bool insecure_skip_verify = false;
};

// The server side of the same TLS stack (the test relay): a certificate chain and its key, both
// PEM.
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

// TLS 1.3 only, AES-GCM first (ChaCha20 is many times slower on this hardware); parsed once.
gnutls_priority_t Tls13Priority();

// "tls: " and GnuTLS's own text for `code`.
base::Error TlsError(int code);

}  // namespace tovik::agent
