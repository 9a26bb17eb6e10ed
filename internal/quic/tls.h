// The TLS side of the QUIC engine: trusted roots, the TLS 1.3 priorities and GnuTLS's errors.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "internal/base/error.h"

namespace tovik::quic {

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

// TLS 1.3 only, AES-GCM first (ChaCha20 is many times slower on this hardware); parsed once.
gnutls_priority_t Tls13Priority();

// "tls: " and GnuTLS's own text for `code`.
base::Error TlsError(int code);

// A GnuTLS view of `text`, which must outlive it.
gnutls_datum_t Datum(std::string_view text);

}  // namespace tovik::quic
