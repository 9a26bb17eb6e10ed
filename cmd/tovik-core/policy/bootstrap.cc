/*
 * Checks that the service's own endpoints stay outside the proxied IPv4 ranges.
 * ValidateBootstrapRoutes splits each endpoint into host and port, gets the host's addresses
 * through EndpointAddresses, and compares them with the ranges until one matches. Names go to the
 * lookup function passed in, by default SystemLookupIPv4, which runs the blocking system resolver
 * on a thread that can be left behind when the context ends. No answers are stored between calls.
 */
#include "cmd/tovik-core/policy/bootstrap.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "cmd/tovik-core/policy/abandon.h"
#include "internal/base/format.h"
#include "internal/base/ip.h"

namespace tovik::core {
namespace {

std::string LookupErrorText(int code) {
  // For EAI_SYSTEM the cause is in errno, so this must run before any other call can overwrite it.
  if (code == EAI_SYSTEM) return base::ErrnoText(errno);
  if (code == EAI_NONAME || code == EAI_NODATA) return "no such host";
  return gai_strerror(code);
}

base::Result<std::vector<base::IPAddr>> ResolveBlocking(const std::string& host) {
  // AF_INET limits the answer to IPv4. Without a socket type, getaddrinfo may list the same
  // address once for each type.
  const addrinfo hints{.ai_family = AF_INET, .ai_socktype = SOCK_STREAM};
  addrinfo* found = nullptr;
  if (const int code = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); code != 0) {
    return std::unexpected(base::Error(fmt::format("lookup {}: {}", host, LookupErrorText(code))));
  }
  std::vector<base::IPAddr> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (auto ip_port = base::IPPort::FromSockaddr(entry->ai_addr, entry->ai_addrlen)) {
      addresses.push_back(ip_port->addr);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

base::Result<std::vector<base::IPAddr>> EndpointAddresses(const base::Context& ctx,
                                                          const std::string& host,
                                                          const LookupIPv4Fn& lookup) {
  // A literal needs no resolver. IPv6 literals pass through here too and simply match no IPv4
  // range.
  if (auto literal = base::IPAddr::parse(host)) return std::vector{*literal};
  auto [limited, cancel] = base::WithTimeout(ctx, kEndpointLookupLimit);
  auto answer = lookup(limited, host);
  // The answer is already in hand, so the timer is released before the result is examined, on
  // success and failure alike.
  cancel();
  if (!answer) {
    return std::unexpected(base::Error(
        fmt::format("resolve transport endpoint {}: {}", host, answer.error()), answer.error()));
  }
  // LookupIPv4Fn treats an empty answer as a success, but here it must fail: an endpoint without
  // addresses could not be compared with the ranges and would pass unchecked.
  if (answer->empty()) {
    return std::unexpected(
        base::Error(fmt::format("resolve transport endpoint {}: no IPv4 answer", host)));
  }
  return answer;
}

}  // namespace

base::Result<std::vector<base::IPAddr>> SystemLookupIPv4(const base::Context& ctx,
                                                         const std::string& host) {
  // The host is captured by copy, because the look-up may still be running after this call has
  // returned and the caller's string is gone.
  auto answer = UnlessGivenUp(ctx, [host] { return ResolveBlocking(host); });
  // No answer means that the context ended first, so its error is present and can be dereferenced.
  if (!answer) return std::unexpected(ctx.Err()->Wrap("lookup " + host));
  return std::move(*answer);
}

base::Status ValidateBootstrapRoutes(const base::Context& ctx,
                                     const std::vector<base::IPPrefix>& ranges,
                                     const std::vector<std::string>& endpoints,
                                     const LookupIPv4Fn& lookup) {
  if (ranges.empty()) return {};
  for (const std::string& endpoint : endpoints) {
    auto split = base::SplitHostPort(endpoint);
    if (!split) {
      return std::unexpected(base::Error(
          fmt::format("invalid transport endpoint {}: {}", base::Quote(endpoint), split.error()),
          split.error()));
    }
    auto addresses = EndpointAddresses(ctx, split->first, lookup);
    if (!addresses) return std::unexpected(addresses.error());
    for (const base::IPAddr& address : *addresses) {
      for (const base::IPPrefix& range : ranges) {
        if (!range.Contains(address)) continue;
        return std::unexpected(base::Error(fmt::format(
            "IP-CIDR PROXY range {} would intercept Relay/DNS bootstrap {}; add an earlier DIRECT "
            "exception",
            range, address)));
      }
    }
  }
  return {};
}

std::vector<std::string> RouteModeEndpoints(const controlrecords::Route& route,
                                            const std::string& dns_upstream) {
  return {route.relay_address, dns_upstream};
}

}  // namespace tovik::core
