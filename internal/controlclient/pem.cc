#include "internal/controlclient/pem.h"

#include <gnutls/x509.h>

namespace tovik::controlclient {
namespace {

constexpr std::string_view Begin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view End = "-----END CERTIFICATE-----";

bool parses(std::string_view block) {
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return false;
  gnutls_datum_t data{reinterpret_cast<unsigned char*>(const_cast<char*>(block.data())),
                      static_cast<unsigned>(block.size())};
  const bool ok = gnutls_x509_crt_import(crt, &data, GNUTLS_X509_FMT_PEM) >= 0;
  gnutls_x509_crt_deinit(crt);
  return ok;
}

}  // namespace

std::vector<std::string> CertificateBlocks(std::string_view pem) {
  std::vector<std::string> blocks;
  for (std::size_t start = pem.find(Begin); start != std::string_view::npos;
       start = pem.find(Begin, start + Begin.size())) {
    const std::size_t end = pem.find(End, start + Begin.size());
    if (end == std::string_view::npos) break;
    const std::string_view block = pem.substr(start, end + End.size() - start);
    if (parses(block)) blocks.emplace_back(block);
  }
  return blocks;
}

}  // namespace tovik::controlclient
