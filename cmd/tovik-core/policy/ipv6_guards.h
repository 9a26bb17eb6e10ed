// IPv6 guards: the IPv6 addresses that the system's resolver cache or a live AAAA answer shows for
// the proxied names the user selected. The tunnel carries IPv4 only, so the managed network's
// packet filter blocks these addresses, keeping applications from passing by the tunnel.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/accelchoice/accelchoice.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/darwinnet/command.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {

// Fewer names than this can be inspected at once.
inline constexpr std::size_t kMaxInspectedNames = 128;
// For the cache inspection of all names of one call, and for one live query.
inline constexpr std::chrono::seconds kCachedIPv6Limit{10};
inline constexpr std::chrono::seconds kLiveIPv6Limit{2};

// The IPv6 addresses of a name in an AAAA answer from the one server "host:port"; an error when
// no answer came.
using LookupIPv6Fn = std::function<base::Result<std::vector<base::IPAddr>>(
    const base::Context& ctx, const std::string& name, const std::string& server)>;

// How discovery reaches the system: the managed network's tool runner and the live query.
struct GuardAccess {
  darwinnet::ToolRunner run = darwinnet::Command;
  LookupIPv6Fn lookup;  // empty: QueryAAAA
};

// One AAAA query over UDP to `server` and to no other, until an answer with the query's ID comes
// or `ctx` ends.
base::Result<std::vector<base::IPAddr>> QueryAAAA(const base::Context& ctx, const std::string& name,
                                                  const std::string& server);

// The exact PROXY domains of the rules, then the leased names, that the rules decide PROXY and the
// choices (when given) enable; each once, in ascending byte order.
std::vector<std::string> SelectedProxyNames(const rules::Set& set, const virtualip::Map& mappings,
                                            const accelchoice::Choices* choices);

// The "ipv6_address:" lines of dscacheutil's host output as /128 prefixes, repeats kept.
std::vector<base::IPPrefix> ParseKnownIPv6(std::string_view output);

// What the resolver cache holds for the names, each prefix once in the order first seen; the
// whole call within kCachedIPv6Limit of `ctx`.
base::Result<std::vector<base::IPPrefix>> KnownTargetIPv6(const base::Context& ctx,
                                                          const std::vector<std::string>& names,
                                                          const GuardAccess& access = {});

// The cached addresses of the name together with those of a live query to `dns_upstream` (given up
// quietly after kLiveIPv6Limit), each once, sorted by their text.
base::Result<std::vector<base::IPPrefix>> InspectKnownIPv6(const base::Context& ctx,
                                                           const std::string& name,
                                                           const std::string& dns_upstream,
                                                           const GuardAccess& access = {});

// True when nothing lies at the managed network's state path (a symbolic link counts as present).
base::Result<bool> FreshManagedStart(const std::string& state_path);

// A fresh start's guards: every name inspected in order; the first failure ends the discovery.
base::Result<accelchoice::IPv6Guards> DiscoverGuards(const base::Context& ctx,
                                                     const std::vector<std::string>& names,
                                                     const std::string& dns_upstream,
                                                     const GuardAccess& access = {});

// A policy change's guards: for each selected name the union of its previous guards and what it
// shows now; names no longer selected are dropped.
base::Result<accelchoice::IPv6Guards> WidenGuards(const base::Context& ctx,
                                                  const accelchoice::IPv6Guards& previous,
                                                  const std::vector<std::string>& names,
                                                  const std::string& dns_upstream,
                                                  const GuardAccess& access = {});

}  // namespace tovik::core
