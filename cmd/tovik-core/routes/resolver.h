// The relay of a route-mode run: the control API's selected route, looked up again before every
// connection attempt, together with the device credential read afresh each time, so that a new
// selection or a credential given to the machine while the service runs takes effect at the next
// attempt.
#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tovik-core/options.h"
#include "cmd/tovik-core/session/session_state.h"
#include "internal/agent/link.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/controlclient/client.h"
#include "internal/controlrecords/records.h"

namespace tovik::core {

// The attempt's failure while the configured credential file (or its directory) does not exist.
// Deliberately not one of the account sentences the user-message filter lets through.
inline constexpr std::string_view kNoMachineAccount = "这台电脑上还没有设置账户";

class RouteConfigResolver {
 public:
  // `client` is what making the run's control API client gave; a failure there is handed back by
  // every attempt. From `opts` it keeps the credential file, the DNS upstream and `observe_route`.
  // `proxy_routes` are the PROXY IPv4 ranges of the run's first rule set.
  RouteConfigResolver(base::Result<controlclient::Client> client, const Options& opts,
                      std::shared_ptr<const SessionState> sessions,
                      std::vector<base::IPPrefix> proxy_routes);

  // The configuration of one attempt: the selected route's relay, verified against the route's
  // own certificates when it has some (else the base roots), with the credential's device ID and
  // token when a credential file is configured. Blocks on the file, the control API and the
  // system resolver, each bounded by `ctx`. No failure here is a relay refusal, so the supervisor
  // retries every one of them.
  base::Result<agent::Config> ResolveConfig(const base::Context& ctx,
                                            const agent::Config& base_config) const;

 private:
  base::Status UseCredential(agent::Config& config) const;

  base::Result<controlclient::Client> client_;
  std::string deviceCredentialFile_;
  std::string dnsUpstream_;
  std::function<void(const controlrecords::Route&)> observeRoute_;
  std::shared_ptr<const SessionState> sessions_;
  std::vector<base::IPPrefix> proxyRoutes_;
};

// The supervisor's form of `resolver`: each call runs `ResolveConfig` on `blocking`, so the run's
// event loop never waits on a file, the network or a name look-up.
RouteResolver RunOffLoop(std::shared_ptr<const RouteConfigResolver> resolver,
                         asio::any_io_executor blocking);

}  // namespace tovik::core
