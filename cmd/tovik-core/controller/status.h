// The status record that every control reply carries, and its wire form.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/controlrecords/records.h"

namespace tovik::core {

// Network-service name to the domains its proxy bypass was last given; none while that service's
// change is pending or when it has no domains.
using BypassSelections = std::map<std::string, std::optional<std::vector<std::string>>>;

struct ControlStatus {
  // "disconnected", "protecting", "starting", "protected", "connected", "offline", "stopping" or
  // "error".
  std::string state;
  // "preparing", "connecting", "connected", or empty before the first run.
  std::string connection_phase;
  bool subscription_pending = false;
  bool desired = false;
  std::int64_t pid = 0;
  std::string relay;
  std::string node;
  bool route_mode = false;
  std::string route_name;
  std::string interface;
  bool proxy_bypass_managed = false;
  std::optional<BypassSelections> proxy_bypass_selections;
  std::string session;
  std::string last_error;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::uint64_t tcp_flows = 0;
  std::uint64_t udp_flows = 0;
  std::optional<controlrecords::Subscription> subscription;
  std::string subscription_error;
};

// One compact object, keys in the record's order; empty optional fields are left out.
void Write(base::json::Writer& w, const ControlStatus& status);

}  // namespace tovik::core
