#include "test/relay/pki.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

namespace tovik::testrelay {
namespace {

struct Key {
  gnutls_x509_privkey_t key = nullptr;
  Key() { gnutls_x509_privkey_init(&key); }
  ~Key() { gnutls_x509_privkey_deinit(key); }
};

struct Cert {
  gnutls_x509_crt_t crt = nullptr;
  Cert() { gnutls_x509_crt_init(&crt); }
  ~Cert() { gnutls_x509_crt_deinit(crt); }
};

base::Status Check(int rv, std::string_view what) {
  if (rv < 0)
    return std::unexpected(base::Error(fmt::format("mint {}: {}", what, gnutls_strerror(rv))));
  return {};
}

base::Status Prepare(Cert& c, Key& k, std::string_view common_name, unsigned serial) {
  if (auto st =
          Check(gnutls_x509_privkey_generate(k.key, GNUTLS_PK_ECDSA,
                                             GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
                "key");
      !st) {
    return st;
  }
  std::time_t now = std::time(nullptr);
  unsigned char serial_bytes[4] = {
      static_cast<unsigned char>(serial >> 24), static_cast<unsigned char>(serial >> 16),
      static_cast<unsigned char>(serial >> 8), static_cast<unsigned char>(serial)};
  gnutls_x509_crt_set_version(c.crt, 3);
  gnutls_x509_crt_set_serial(c.crt, serial_bytes, sizeof serial_bytes);
  gnutls_x509_crt_set_activation_time(c.crt, now - 3600);
  gnutls_x509_crt_set_expiration_time(c.crt, now + 7 * 86400);
  gnutls_x509_crt_set_dn_by_oid(c.crt, GNUTLS_OID_X520_COMMON_NAME, 0, common_name.data(),
                                static_cast<unsigned>(common_name.size()));
  return Check(gnutls_x509_crt_set_key(c.crt, k.key), "certificate key");
}

base::Result<std::string> ExportCert(Cert& c) {
  gnutls_datum_t out{};
  if (auto st = Check(gnutls_x509_crt_export2(c.crt, GNUTLS_X509_FMT_PEM, &out), "export"); !st) {
    return std::unexpected(st.error());
  }
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

}  // namespace

base::Result<Pki> MintPki(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ips) {
  Key ca_key, key;
  Cert ca, cert;
  if (auto st = Prepare(ca, ca_key, "tovik test CA", 1); !st) return std::unexpected(st.error());
  gnutls_x509_crt_set_basic_constraints(ca.crt, 1, -1);
  gnutls_x509_crt_set_key_usage(ca.crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
  if (auto st =
          Check(gnutls_x509_crt_sign2(ca.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "sign CA");
      !st) {
    return std::unexpected(st.error());
  }

  if (auto st = Prepare(cert, key, dns_names.empty() ? "relay" : dns_names.front(), 2); !st) {
    return std::unexpected(st.error());
  }
  gnutls_x509_crt_set_basic_constraints(cert.crt, 0, -1);
  gnutls_x509_crt_set_key_usage(cert.crt, GNUTLS_KEY_DIGITAL_SIGNATURE);
  gnutls_x509_crt_set_key_purpose_oid(cert.crt, GNUTLS_KP_TLS_WWW_SERVER, 0);
  for (const std::string& name : dns_names) {
    gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                         static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND);
  }
  for (const std::string& ip : ips) {
    unsigned char raw[16];
    unsigned len = 4;
    if (inet_pton(AF_INET, ip.c_str(), raw) != 1) {
      if (inet_pton(AF_INET6, ip.c_str(), raw) != 1)
        return std::unexpected(base::Error("mint: bad IP " + ip));
      len = 16;
    }
    gnutls_x509_crt_set_subject_alt_name(cert.crt, GNUTLS_SAN_IPADDRESS, raw, len,
                                         GNUTLS_FSAN_APPEND);
  }
  if (auto st =
          Check(gnutls_x509_crt_sign2(cert.crt, ca.crt, ca_key.key, GNUTLS_DIG_SHA256, 0), "sign");
      !st) {
    return std::unexpected(st.error());
  }

  Pki pki;
  auto ca_pem = ExportCert(ca);
  auto cert_pem = ExportCert(cert);
  if (!ca_pem) return std::unexpected(ca_pem.error());
  if (!cert_pem) return std::unexpected(cert_pem.error());
  pki.ca_pem = *ca_pem;
  pki.cert_pem = *cert_pem;
  gnutls_datum_t out{};
  if (auto st =
          Check(gnutls_x509_privkey_export2(key.key, GNUTLS_X509_FMT_PEM, &out), "export key");
      !st) {
    return std::unexpected(st.error());
  }
  pki.key_pem.assign(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pki;
}

}  // namespace tovik::testrelay
