// The check that no proxied IPv4 range captures the service's own bootstrap traffic: the relay, the
// DNS upstream and the control API must stay reachable outside the tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/controlrecords/records.h"

namespace tovik::core {

// How long one endpoint name may take to resolve.
inline constexpr std::chrono::seconds kEndpointLookupLimit{3};

// The IPv4 addresses of a host name in answer order; an empty answer is no error.
using LookupIPv4Fn = std::function<base::Result<std::vector<base::IPAddr>>(const base::Context&,
                                                                           const std::string&)>;

// The system resolver's answer, given up when the context ends ("lookup HOST: context deadline
// exceeded"); a look-up still running then finishes on a thread of its own.
base::Result<std::vector<base::IPAddr>> SystemLookupIPv4(const base::Context& ctx,
                                                         const std::string& host);

// Fails on the first endpoint ("host:port", "[v6]:port") one of whose addresses lies in one of the
// ranges: "IP-CIDR PROXY range R would intercept Relay/DNS bootstrap A; add an earlier DIRECT
// exception". Names are resolved again on every call, each within kEndpointLookupLimit of the
// caller's context; without ranges nothing is parsed or resolved.
base::Status ValidateBootstrapRoutes(const base::Context& ctx,
                                     const std::vector<base::IPPrefix>& ranges,
                                     const std::vector<std::string>& endpoints,
                                     const LookupIPv4Fn& lookup = SystemLookupIPv4);

// The endpoints of one connection attempt in route mode: the route's relay, then the DNS upstream.
std::vector<std::string> RouteModeEndpoints(const controlrecords::Route& route,
                                            const std::string& dns_upstream);

}  // namespace tovik::core
