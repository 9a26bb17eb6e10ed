// The command network-check: gathers what decides whether the system proxy lets the selected sites
// reach the service (the system proxy, the recognised proxy applications and the proxy's owner,
// the proxy application's bypass, the service's own bypass, the selection and its coverage) and
// prints the verdict. Nothing that cannot be learned fails the command: it is a fact of the check.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/macnetwork/macnetwork.h"
#include "internal/networkcheck/report.h"

namespace tovik::cli {

// The part of the service's status the check reads.
struct NetworkCoreStatus {
  std::string state;
  bool proxy_bypass_managed = false;
  // Network service name to the domains its bypass was last given.
  std::map<std::string, std::vector<std::string>> proxy_bypass_selections;
};

// One exchange of `action` on the control socket, connected within 1 s and answered within 3 s
// (both bounded by `ctx`); "Core unavailable" when the reply carries an error or no state.
base::Result<NetworkCoreStatus> ReadNetworkCore(const base::Context& ctx,
                                                const std::string& socket_path,
                                                std::string_view action);

// The verdict, with the system tools run through `run`.
networkcheck::Report NetworkReport(const base::Context& ctx, const std::string& socket_path,
                                   const macnetwork::ToolRunner& run = macnetwork::SystemTools());

// The check within 20 s, printed as compact JSON and a newline; only a failed write is an error.
base::Status ExecuteNetwork(const std::string& socket_path);

}  // namespace tovik::cli
