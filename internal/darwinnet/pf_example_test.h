// For tests: one small policy of utun5 and its two PF rule texts, written out by hand.
#pragma once

#include <string_view>
#include <vector>

#include "internal/base/ip.h"

namespace tovik::darwinnet {

inline base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

// The blocked prefixes followed by the known IPv6 addresses, as the rule texts take them.
inline const std::vector<base::IPPrefix> kBlocked = {P("198.51.100.7/32"), P("2001:db8::1/128")};
inline const std::vector<base::IPPrefix> kProxied = {P("203.0.113.0/24")};

inline constexpr char kGuardForm[] =
    "block drop out quick on ! utun5 inet from any to 10.254.79.0/24\n"
    "block drop out quick on ! utun5 inet from any to 203.0.113.0/24\n"
    "block drop out quick inet from any to 198.51.100.7/32\n"
    "block drop out quick inet6 from any to 2001:db8::1/128\n";

inline constexpr char kBlockForm[] =
    "block drop out quick inet from any to 10.254.79.0/24\n"
    "block drop out quick inet from any to 203.0.113.0/24\n"
    "block drop out quick inet from any to 198.51.100.7/32\n"
    "block drop out quick inet6 from any to 2001:db8::1/128\n";

}  // namespace tovik::darwinnet
