#include "internal/agent/tls.h"

#include <fmt/format.h>

#include <mutex>

#include "internal/base/files.h"

namespace tovik::agent {

using base::ReadFile;

namespace {

gnutls_datum_t Datum(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())),
          static_cast<unsigned>(text.size())};
}

}  // namespace

base::Error TlsError(int code) {
  return base::Error(fmt::format("tls: {}", gnutls_strerror(code)));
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
  return n < 0 ? 0 : n;
}

base::Result<std::shared_ptr<const RootPool>> LoadRootCAs(const std::string& path) {
  auto pool = std::make_shared<RootPool>();
  (void)pool->AddSystem();  // an unreadable system store leaves the pool empty
  if (path.empty()) return pool;
  auto pem = ReadFile(path);
  if (!pem) return std::unexpected(pem.error());
  if (pool->AddPem(*pem) == 0) {
    return std::unexpected(base::Error(fmt::format("agent: no CA certificate in {}", path)));
  }
  return pool;
}

base::Result<std::shared_ptr<const ServerCredentials>> ServerCredentials::FromPem(
    std::string_view cert_pem, std::string_view key_pem) {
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
  auto cert = ReadFile(cert_path);
  if (!cert) return std::unexpected(cert.error());
  auto key = ReadFile(key_path);
  if (!key) return std::unexpected(key.error());
  return FromPem(*cert, *key);
}

ServerCredentials::~ServerCredentials() {
  if (credentials_) gnutls_certificate_free_credentials(credentials_);
}

gnutls_priority_t Tls13Priority() {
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

}  // namespace tovik::agent
