// Certificates in PEM text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::controlclient {

// Every "CERTIFICATE" block of the text that holds a parsable X.509 certificate, as PEM text, in
// order; other blocks and unparsable certificates are skipped.
std::vector<std::string> CertificateBlocks(std::string_view pem);

// The system's trust roots as the TLS library loads them by default, one PEM block each; empty
// when the system store cannot be loaded.
std::vector<std::string> SystemRootBlocks();

}  // namespace tovik::controlclient
