// Trust roots and TLS settings of the relay link.
#pragma once

#include <memory>
#include <string>

#include "internal/base/error.h"
#include "internal/quic/tls.h"

namespace tovik::agent {

// The system roots (an empty pool when they cannot be loaded) plus every certificate of the PEM
// file at `path` when it is not empty. A file without one certificate fails with "agent: no CA
// certificate in PATH"; a file that cannot be read fails with the read error.
base::Result<std::shared_ptr<const quic::RootPool>> LoadRootCAs(const std::string& path);

// What the link's TLS client needs. `Connect` works on a copy and never changes the caller's value.
struct TLSConfig {
  std::shared_ptr<const quic::RootPool> roots;
  // Refused by `Connect`: the relay's certificate is always verified.
  bool insecure_skip_verify = false;
};

}  // namespace tovik::agent
