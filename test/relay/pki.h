// Certificates minted when the tests run: a CA and a server certificate signed by it, both ECDSA
// P-256, valid from an hour ago for a week. No private key is ever committed.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tovik::testrelay {

struct Pki {
  std::string ca_pem;
  std::string cert_pem;
  std::string key_pem;
};

// The server certificate carries the DNS names and IP literals as subject alternative names.
base::Result<Pki> MintPki(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ips);

}  // namespace tovik::testrelay
