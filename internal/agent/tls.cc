#include "internal/agent/tls.h"

#include <fmt/format.h>

#include "internal/base/files.h"

namespace tovik::agent {

using base::ReadFile;
using quic::RootPool;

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

}  // namespace tovik::agent
