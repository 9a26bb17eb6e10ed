/*
 * Picks the certificates out of PEM text that GnuTLS can import, and exports the system's trust
 * roots in the same one-string-per-certificate form, so that a caller can join both results into a
 * single bundle.
 */
#include "internal/controlclient/pem.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "internal/base/pem.h"

namespace tovik::controlclient {
namespace {

bool Parses(std::string_view block) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  // The datum type wants a non-const pointer, hence the casts; the import only reads the text. The
  // length goes along, so the view needs no terminating NUL.
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                      static_cast<unsigned>(block.size())};
  const bool ok = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) >= 0;
  gnutls_x509_crt_deinit(crt);
  return ok;
}

std::string PemOf(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
  std::string text(reinterpret_cast<const char*>(out.data), out.size);
  gnutls_free(out.data);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> blocks;
  for (std::string_view block : base::PemCertificateBlocks(pem)) {
    if (Parses(block)) blocks.emplace_back(block);
  }
  return blocks;
}

std::vector<std::string> SystemRootBlocks() {
  gnutls_x509_trust_list_t list = nullptr;
  if (gnutls_x509_trust_list_init(&list, 0) < 0) return {};
  std::vector<std::string> blocks;
  if (gnutls_x509_trust_list_add_system_trust(list, 0, 0) > 0) {
    gnutls_x509_trust_list_iter_t iter = nullptr;
    gnutls_x509_crt_t crt = nullptr;
    // Each certificate handed out here is a copy that the caller owns, so every round frees its
    // own. A negative code ends the loop, as it does after the last root.
    while (gnutls_x509_trust_list_iter_get_ca(list, &iter, &crt) >= 0) {
      if (std::string block = PemOf(crt); !block.empty()) blocks.push_back(std::move(block));
      gnutls_x509_crt_deinit(crt);
    }
    gnutls_x509_trust_list_iter_deinit(iter);
  }
  // The 1 also frees the certificates held by the list itself.
  gnutls_x509_trust_list_deinit(list, 1);
  return blocks;
}

}  // namespace tovik::controlclient
