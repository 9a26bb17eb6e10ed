// The records the application decodes from the command-line tool's user view. Decoding is
// strict about what the application reads and ignores every other key: a required key that is
// missing or null, a value of the wrong JSON type (0 and 1 are not Booleans), an integer that
// does not fit its field exactly, or a bad nested record fails the whole decode; an optional key
// may be missing or null. Nothing is encoded back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tovik::menu {

struct Subscription {
  std::optional<std::int64_t> used_bytes;
  std::optional<std::int64_t> reserved_bytes;
  std::optional<std::string> expires_at;
  std::optional<bool> enabled;
  std::int64_t quota_bytes = 0;
  std::int64_t remaining_bytes = 0;
  std::int64_t device_limit = 0;
  std::int64_t online_devices = 0;
  bool active = false;

  friend bool operator==(const Subscription&, const Subscription&) = default;
};

// What "status", "connect", "disconnect", "disable-protection", "select-route" and
// "refresh-subscription" print.
struct CoreStatus {
  std::string state;
  std::optional<std::string> connection_phase;
  std::optional<bool> subscription_pending;
  bool desired = false;
  std::string route_id;
  std::optional<bool> route_mode;
  std::optional<std::string> route_name;
  std::optional<std::string> last_error;
  std::uint64_t upload_bytes = 0;
  std::uint64_t download_bytes = 0;
  std::optional<Subscription> subscription;
  std::optional<std::string> subscription_error;

  friend bool operator==(const CoreStatus&, const CoreStatus&) = default;
};

// One element of the list "routes" prints.
struct Route {
  std::string name;
  std::string route_id;
  std::optional<bool> ready;

  friend bool operator==(const Route&, const Route&) = default;
};

// What "network-check" prints.
struct NetworkReport {
  std::string level;
  std::string title;
  std::string description;
  std::string action;
  std::string action_title;
  bool needs_attention = false;
  bool clash_backup = false;
  bool system_backup = false;
  std::optional<std::string> software;
  std::optional<bool> proxy_enabled;
  std::optional<std::int64_t> bypass_total;
  std::optional<std::int64_t> bypass_covered;
  std::optional<bool> clash_saved;

  friend bool operator==(const NetworkReport&, const NetworkReport&) = default;
};

struct WebsiteNotice {
  std::string id;
  std::int64_t revision = 0;

  friend bool operator==(const WebsiteNotice&, const WebsiteNotice&) = default;
};

// What "site-info" prints.
struct WebsiteInfo {
  std::string website_url;
  std::vector<WebsiteNotice> notices;
  std::string current_version;
  std::string latest_version;
  bool update_available = false;

  friend bool operator==(const WebsiteInfo&, const WebsiteInfo&) = default;
};

// One running proxy application as the scanner `tovik-appscan` lists it.
struct RunningProxy {
  std::int32_t pid = 0;
  std::string bundle;      // the bundle identifier; empty when the bundle names none
  std::string executable;  // the last path element of the executable
  std::string path;        // the bundle's directory
  std::string version;

  friend bool operator==(const RunningProxy&, const RunningProxy&) = default;
};

base::Result<CoreStatus> DecodeCoreStatus(std::string_view json);
base::Result<std::vector<Route>> DecodeRoutes(std::string_view json);
base::Result<NetworkReport> DecodeNetworkReport(std::string_view json);
base::Result<WebsiteInfo> DecodeWebsiteInfo(std::string_view json);
base::Result<std::vector<RunningProxy>> DecodeRunningProxies(std::string_view json);

}  // namespace tovik::menu
