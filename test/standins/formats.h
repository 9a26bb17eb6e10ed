// Every text the stand-in tools print, in the shape their macOS counterparts print it.
#pragma once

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

// The refusal of an unknown argument vector (the harness looks for the word UNSUPPORTED).
std::string Unsupported(const std::string& tool, const std::vector<std::string>& args);

}  // namespace tovik::standins::formats
