#include "internal/base/pem.h"

namespace tovik::base {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

}  // namespace

std::vector<std::string_view> PemCertificateBlocks(std::string_view pem) {
  std::vector<std::string_view> blocks;
  for (std::size_t begin = pem.find(kBegin); begin != std::string_view::npos;) {
    const std::size_t end = pem.find(kEnd, begin + kBegin.size());
    if (end == std::string_view::npos) break;
    const std::size_t last_begin = pem.rfind(kBegin, end);
    blocks.push_back(pem.substr(last_begin, end + kEnd.size() - last_begin));
    begin = pem.find(kBegin, end + kEnd.size());
  }
  return blocks;
}

}  // namespace tovik::base
