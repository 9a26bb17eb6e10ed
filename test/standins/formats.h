// Every text the stand-in tools print, in the shape their macOS counterparts print it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovik::standins::formats {

// route -n get
struct RouteLookup {
  std::string target;       // the address asked for
  std::string destination;  // network of the matching route, or "default"
  std::string mask;         // dotted mask, or "default"
  std::optional<std::string> gateway;
  std::string interface;
};
std::string RouteGet(const RouteLookup& lookup);
// "add net 10.254.79.0: gateway utun7" and the like on stdout.
std::string RouteChanged(const std::string& verb, const std::string& network,
                         const std::optional<std::string>& gateway);
// On stderr, for a change or lookup the routing socket refused ("not in table", "File exists").
std::string RouteSocketError(const std::string& reason);
// Appended to RouteSocketError for a failed change: "add net N: gateway G: File exists".
std::string RouteChangeFailed(const std::string& verb, const std::string& network,
                              const std::optional<std::string>& gateway, const std::string& reason);

// ifconfig NAME
struct InterfaceView {
  std::string name;
  std::vector<std::string> flags;  // such as UP, POINTOPOINT, RUNNING
  int mtu = 0;
  struct Inet {
    std::string local;
    std::optional<std::string> peer;
    unsigned prefix_length = 32;
  };
  std::vector<Inet> inet;
};
std::string IfconfigShow(const InterfaceView& view);
std::string IfconfigNoSuchInterface(const std::string& name);

// pfctl
std::string PfAltqNotice();  // the lines pfctl writes to stderr before most operations
std::string PfEnabled(const std::string& token, bool already);
std::string PfReleased(bool disabled);
std::string PfUnknownToken();
std::string PfSyntaxError(int line);
std::string PfTableListing(const std::vector<std::string>& entries);
std::string PfNoSuchTable();
std::string PfRulesCleared();

// scutil --dns
struct Resolver {
  std::optional<std::string> domain;  // none for the default resolver
  std::string nameserver;
  std::optional<std::string> port;
};
std::string ScutilDns(const std::vector<Resolver>& resolvers);

// dscacheutil -q host -a name NAME
std::string DscacheHost(const std::string& name, const std::vector<std::string>& addresses);

// launchctl print DOMAIN/LABEL: the job's block, with a "pid = N" line while a process runs it.
std::string LaunchctlPrint(const std::string& name, const std::string& plist, int pid);
// On stderr for a job launchd does not have.
std::string LaunchctlNoService(const std::string& name);
std::string LaunchctlBootoutFailed();
std::string LaunchctlBootstrapFailed();

// plutil -lint PATH
std::string PlutilLintOk(const std::string& path);
std::string PlutilLintFailed(const std::string& path);

// networksetup
struct ServiceOrderEntry {
  std::string name, device;
  bool disabled = false;
};
std::string NetworkServiceOrder(const std::vector<ServiceOrderEntry>& services);
// -getwebproxy, -getsecurewebproxy, -getsocksfirewallproxy
std::string ServiceProxy(bool enabled, const std::string& server, const std::string& port);
std::string BypassDomains(const std::string& service, const std::vector<std::string>& entries);
std::string AutoProxyUrl(const std::string& url, bool enabled);
std::string AutoProxyDiscovery(bool on);
std::string NetworksetupInvalidParameters();

// scutil --proxy: one level of settings, keys in the store's sorted order, and the same settings
// scoped to a device when there is one.
struct ProxyLevel {
  std::map<std::string, std::string> keys;
  std::vector<std::string> exceptions;
};
std::string ScutilProxy(const std::optional<ProxyLevel>& level, const std::string& device);
// scutil with "show KEY" on standard input
std::string StoreGlobalIPv4(const std::string& device, const std::string& service_id);
std::string StoreServiceSetup(const std::string& name);
std::string StoreNoSuchKey();

// The refusal of an unknown argument vector (the harness looks for the word UNSUPPORTED).
std::string Unsupported(const std::string& tool, const std::vector<std::string>& args);

}  // namespace tovik::standins::formats
