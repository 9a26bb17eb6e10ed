// Which proxy applications of other makers the desktop user runs, and which of them owns the
// system proxy: from the scanner tovik-appscan beside this program, or from the process list when
// the scanner fails, and from the listeners of the proxy's loopback ports. Every failure here is
// quiet: an empty list or no owner is a fact for the callers, not an error.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/clashcompat/names.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::clashcompat {

inline constexpr char kPs[] = "/bin/ps";
inline constexpr char kPlutil[] = "/usr/bin/plutil";
inline constexpr char kLsof[] = "/usr/sbin/lsof";
inline constexpr std::string_view kScanner = "tovik-appscan";
inline constexpr std::size_t kMaxScannerOutput = 262144;
inline constexpr std::size_t kMaxScannerRows = 128;

inline const base::Error kErrNoExecutablePath{"cannot find executable path"};
inline const base::Error kErrDiscovery{"application discovery unavailable"};

struct ProxyApplication {
  std::string name;       // the display name of the table
  std::string bundle_id;  // may be empty
  std::string path;       // the bundle's path; may be empty in the process-list fallback
  std::string version;    // may be empty
  bool supported = false;

  friend bool operator==(const ProxyApplication&, const ProxyApplication&) = default;
};

using OwnedTest = std::function<bool(std::int64_t pid)>;

// The scanner's output: at most 262144 bytes, one JSON array of at most 128 objects. A row counts
// when the table names it, its pid is positive, its path absolute and `owned` holds for the pid.
// kErrDiscovery for anything else.
base::Result<std::vector<ProxyApplication>> DecodeProxyApplications(std::string_view raw,
                                                                    const OwnedTest& owned);

// The scanner beside this program, its rows kept when the process runs as this user.
base::Result<std::vector<ProxyApplication>> NativeProxyApplications(
    const base::Context& ctx, const macnetwork::ToolRunner& run = macnetwork::SystemTools());

// The scanner's list or, when it fails, one entry per recognised application in the process list;
// empty when both fail.
std::vector<ProxyApplication> ProxyApplications(
    const base::Context& ctx, const macnetwork::ToolRunner& run = macnetwork::SystemTools());

// The first supported application whose saved system-proxy preference in `config_path` matches
// the system proxy; the empty name when none does.
std::string SavedProxyOwner(const macnetwork::Proxy& proxy,
                            const std::vector<ProxyApplication>& apps,
                            const std::string& config_path);

// The application that listens on every loopback port of the system proxy, by lsof; the empty
// name when the ports are not all loopback, the listeners are unknown or differ.
ApplicationKind ProxyOwner(const base::Context& ctx, const macnetwork::Proxy& proxy,
                           const std::vector<ProxyApplication>& apps,
                           const macnetwork::ToolRunner& run = macnetwork::SystemTools());

// Succeeds only when no Clash Verge Rev process of this user runs, by the scanner or, when that
// fails, by the process list, within 3 s: kErrRunning while one does, kErrProcess when neither
// can tell.
base::Status ClashQuiescent(const macnetwork::ToolRunner& run = macnetwork::SystemTools());

}  // namespace tovik::clashcompat
