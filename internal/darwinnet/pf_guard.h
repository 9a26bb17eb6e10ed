// The PF anchor that keeps proxied destinations from leaving by any interface but the utun: its
// two rule texts, their load after a syntax check, and the PF enable token. Every change goes
// through pfctl on this one anchor.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"
#include "internal/darwinnet/command.h"

namespace tovik::darwinnet {

inline constexpr char kAnchor[] = "com.apple/tovik_proxy_client";

// The guard form, while the utun `iface` exists: the virtual subnet and each of `proxied` dropped
// on every interface but `iface`, then IpBlockRules(blocked). `blocked` is the policy's blocked
// ranges followed by its known IPv6 addresses.
std::string GuardRule(std::string_view iface, const std::vector<base::IPPrefix>& blocked,
                      const std::vector<base::IPPrefix>& proxied);

// The block form, once the utun is gone: the same destinations dropped on every interface.
std::string BlockRule(const std::vector<base::IPPrefix>& blocked,
                      const std::vector<base::IPPrefix>& proxied);

// One unconditional drop line per prefix, in order.
std::string IpBlockRules(const std::vector<base::IPPrefix>& blocked);

// Checks `rules` with "pfctl -n", and only then replaces the anchor's rules with them.
base::Status LoadGuard(const ToolRunner& run, std::string_view rules);

// Enables PF ("pfctl -E") and returns the reference token it printed.
base::Result<std::string> AcquirePFToken(const ToolRunner& run);

// The digits after the first "token:" (any letter case, blanks around the colon) in `output`.
std::optional<std::string> EnableToken(std::string_view output);

// Gives a token taken by AcquirePFToken back ("pfctl -X TOKEN").
base::Status ReleasePFToken(const ToolRunner& run, const std::string& token);

// The anchor's rule listing ("pfctl -a ANCHOR -s rules").
base::Result<std::string> ListAnchorRules(const ToolRunner& run);

// Removes every rule of the anchor ("pfctl -a ANCHOR -F rules").
base::Status FlushAnchor(const ToolRunner& run);

}  // namespace tovik::darwinnet
