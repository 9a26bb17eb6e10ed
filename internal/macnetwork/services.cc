#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "internal/base/ip.h"
#include "internal/macnetwork/macnetwork.h"

namespace tovik::macnetwork {
namespace {

constexpr std::string_view kFamilies[] = {"IPv4", "IPv6"};

bool GlobalUnicast(const base::IPAddr& addr) {
  if (addr.Is4() || addr.Is4in6()) {
    const std::array<std::uint8_t, 4> b = addr.Bytes4();
    bool unspecified = b == std::array<std::uint8_t, 4>{0, 0, 0, 0};
    bool broadcast = b == std::array<std::uint8_t, 4>{255, 255, 255, 255};
    bool link_local = b[0] == 169 && b[1] == 254;
    bool multicast = (b[0] & 0xf0) == 0xe0;
    return !unspecified && !broadcast && b[0] != 127 && !link_local && !multicast;
  }
  const std::array<std::uint8_t, 16>& b = addr.Bytes16();
  bool zero_prefix = std::all_of(b.begin(), b.end() - 1, [](std::uint8_t x) { return x == 0; });
  bool unspecified_or_loopback = zero_prefix && b[15] <= 1;
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;
  return !unspecified_or_loopback && !link_local && b[0] != 0xff;
}

// An identifier that stays one key of the store.
bool PlainIdentifier(std::string_view id) {
  return !id.empty() && id.find_first_of(std::string_view("/\r\n\0", 4)) == std::string_view::npos;
}

// The names of the primary IPv4 and IPv6 services, where the store has them.
std::vector<std::string> PrimaryServiceNames(const base::Context& ctx, const ToolRunner& run) {
  std::vector<std::string> names;
  for (std::string_view family : kFamilies) {
    auto global = Show(ctx, std::string("State:/Network/Global/").append(family), run);
    if (!global) continue;
    std::string id = global->String("PrimaryService");
    if (!PlainIdentifier(id)) continue;
    auto setup = Show(ctx, "Setup:/Network/Service/" + id, run);
    if (setup) names.push_back(setup->String("UserDefinedName"));
  }
  return names;
}

}  // namespace

bool InterfaceActive(const std::string& name) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false, usable = true, global = false;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_name || name != ifa->ifa_name) continue;
    found = true;
    usable = usable && (ifa->ifa_flags & IFF_UP) && !(ifa->ifa_flags & IFF_LOOPBACK);
    if (!ifa->ifa_addr) continue;
    socklen_t len =
        ifa->ifa_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (auto addr = base::IPPort::FromSockaddr(ifa->ifa_addr, len)) {
      global = global || GlobalUnicast(addr->addr);
    }
  }
  ::freeifaddrs(list);
  return found && usable && global;
}

base::Result<std::vector<Service>> SelectProxyServices(
    const std::vector<Service>& services, const std::vector<std::string>& preferred,
    const std::function<bool(const std::string& interface)>& active, const ProxyReader& read,
    const Proxy& system) {
  if (!system.enabled || system.pac || system.uncertain) {
    return std::unexpected(kErrProxyChanged);
  }
  auto carries_system_proxy = [&](const Service& service) {
    auto proxy = read(service.name);
    return proxy && SameProxyEndpoint(*proxy, system);
  };
  for (const std::string& name : preferred) {
    for (const Service& service : services) {
      if (service.name == name && carries_system_proxy(service)) return std::vector{service};
    }
  }
  std::vector<Service> chosen;
  for (const Service& service : services) {
    if (active(service.interface) && carries_system_proxy(service)) chosen.push_back(service);
  }
  if (chosen.empty()) return std::unexpected(kErrProxyChanged);
  return chosen;
}

base::Result<std::vector<Service>> ProxyServices(const base::Context& ctx, const Proxy& system,
                                                 const ToolRunner& run) {
  auto listing = run(ctx, {.tool = kNetworksetup, .args = {"-listnetworkserviceorder"}});
  if (!listing) return std::unexpected(kErrBypass);
  return SelectProxyServices(
      ServiceOrder(*listing), PrimaryServiceNames(ctx, run), InterfaceActive,
      [&](const std::string& service) { return ServiceProxy(ctx, service, run); }, system);
}

}  // namespace tovik::macnetwork
