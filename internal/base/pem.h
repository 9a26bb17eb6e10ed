// Certificate blocks of PEM text, found by their markers alone; whether one holds a certificate is
// for the TLS library to say.
#pragma once

#include <string_view>
#include <vector>

namespace tovik::base {

// Every text from a "-----BEGIN CERTIFICATE-----" marker to the next
// "-----END CERTIFICATE-----" marker, both included, in order. A begin marker that another one
// follows before the end marker starts no block, so a broken block cannot swallow the next one; a
// block without an end marker is left out.
std::vector<std::string_view> PemCertificateBlocks(std::string_view pem);

}  // namespace tovik::base
