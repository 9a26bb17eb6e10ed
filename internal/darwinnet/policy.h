// The checks of a managed network policy: the utun name, the DNS listener, the scoped domains and
// the blocked, known-IPv6 and proxied address lists with their limits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/ip.h"

namespace tovik::darwinnet {

inline constexpr std::size_t kMaxBlockedIPs = 8192;
inline constexpr std::size_t kMaxKnownIPv6 = 256;
inline constexpr std::size_t kMaxProxyRoutes = 512;

// Whether `name` is "utun" followed by one or more decimal digits.
bool InterfaceName(std::string_view name);

// The interface, the loopback IPv4 DNS listener "host:port" and the canonical, distinct domains.
base::Status ValidateBase(std::string_view iface, std::string_view dns_listen,
                          const std::vector<std::string>& domains);

// At most kMaxBlockedIPs canonical, distinct prefixes, none an IPv4-mapped IPv6 prefix.
base::Status ValidateBlockedIPs(const std::vector<base::IPPrefix>& blocked);

// At most kMaxKnownIPv6 distinct IPv6 /128 prefixes; the result keeps, in order, those that no
// prefix of `blocked` contains.
base::Result<std::vector<base::IPPrefix>> FilterKnownIPv6(
    const std::vector<base::IPPrefix>& known, const std::vector<base::IPPrefix>& blocked);

// At most kMaxProxyRoutes canonical, distinct IPv4 prefixes outside the virtual subnet.
base::Status ValidateProxyRoutes(const std::vector<base::IPPrefix>& routes);

}  // namespace tovik::darwinnet
