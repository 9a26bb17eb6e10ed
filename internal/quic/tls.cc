/*
 * Wraps the GnuTLS calls shared by QUIC connections: error texts, data views, trusted roots and
 * one common priority setting.
 */
#include "internal/quic/tls.h"

#include <fmt/format.h>

namespace tovik::quic {

base::Error TlsError(int code) {
  return base::Error(fmt::format("tls: {}", gnutls_strerror(code)));
}

gnutls_datum_t Datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

RootPool::RootPool() { gnutls_certificate_allocate_credentials(&credentials_); }
RootPool::~RootPool() { gnutls_certificate_free_credentials(credentials_); }

base::Result<int> RootPool::AddSystem() {
  int n = gnutls_certificate_set_x509_system_trust(credentials_);
  if (n < 0) return std::unexpected(TlsError(n));
  return n;
}

int RootPool::AddPem(std::string_view pem) {
  gnutls_datum_t d = Datum(pem);
  int n = gnutls_certificate_set_x509_trust_mem(credentials_, &d, GNUTLS_X509_FMT_PEM);
  // A parse failure counts as no certificates added, so callers see 0 in both cases.
  return n < 0 ? 0 : n;
}

gnutls_priority_t Tls13Priority() {
  // Initialised on first use, once even with several threads, and kept for the whole process
  // because sessions share it. Compatibility mode is off since QUIC forbids it.
  static gnutls_priority_t priority = [] {
    gnutls_priority_t p = nullptr;
    gnutls_priority_init(&p,
                         "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:"
                         "-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
                         "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1",
                         nullptr);
    return p;
  }();
  return priority;
}

}  // namespace tovik::quic
