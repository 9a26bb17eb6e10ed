// The service's traffic counters.
#pragma once

#include <atomic>
#include <cstdint>

namespace tovik::core {

// Payload bytes and flows carried; they only grow. Shared by every run of one service.
struct ProxyStats {
  std::atomic<std::uint64_t> upload_bytes{0};
  std::atomic<std::uint64_t> download_bytes{0};
  std::atomic<std::uint64_t> tcp_flows{0};
  std::atomic<std::uint64_t> udp_flows{0};
};

}  // namespace tovik::core
