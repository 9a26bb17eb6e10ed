#include "internal/agent/tls.h"

#include <fmt/format.h>

#include "internal/base/files.h"
#include "internal/base/pem.h"

namespace tovik::agent {

using quic::RootPool;

base::Result<std::shared_ptr<const RootPool>> LoadRootCAs(const std::string& path) {
  // A CA file this large holds no set of roots.
  constexpr std::size_t kMaxCAFileBytes = 4 << 20;
  auto pool = std::make_shared<RootPool>();
  (void)pool->AddSystem();  // an unreadable system store leaves the pool empty
  if (path.empty()) return pool;
  auto pem = base::ReadRegularFile(path, kMaxCAFileBytes);
  if (!pem && pem.error().Is(base::kErrTooLarge)) {
    return std::unexpected(
        base::Error(fmt::format("agent: CA file {} is larger than 4 MiB", path), pem.error()));
  }
  if (!pem) return std::unexpected(pem.error());
  // One by one: the TLS library refuses a whole text in which any one block does not parse.
  int added = 0;
  for (std::string_view block : base::PemCertificateBlocks(*pem)) added += pool->AddPem(block);
  if (added == 0) {
    return std::unexpected(base::Error(fmt::format("agent: no CA certificate in {}", path)));
  }
  return pool;
}

}  // namespace tovik::agent
