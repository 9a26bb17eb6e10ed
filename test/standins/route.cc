// route: looks up, adds and deletes IPv4 routes of the namespace's kernel table through iproute2.
#include <nlohmann/json.hpp>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

// iproute2's reason after "RTNETLINK answers: ", or its whole message.
std::string Reason(const std::string& ip_error) {
  // The search text is nine characters long, so "RTNETLINK answers: No such process" with its line
  // feed becomes "No such process". The trailing line feed has to go because Change compares the
  // result as a whole string.
  std::string reason = ip_error;
  if (auto at = reason.find("answers: "); at != std::string::npos) reason = reason.substr(at + 9);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
  return reason;
}

bool Contains(const Prefix& network, const Prefix& address) {
  for (unsigned bit = 0; bit < network.length; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((network.bytes[bit / 8] & mask) != (address.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

// The most specific route of the main table that holds the address, for the destination and mask
// lines; the interface and gateway come from the kernel's own lookup.
std::pair<std::string, std::string> MatchingNetwork(const Prefix& address) {
  Outcome shown = RunSystem({kIp, "-j", "-4", "route", "show", "table", "main"});
  // With exceptions off, unparsable output gives a value that is no array, and the result falls
  // through to "default".
  nlohmann::json routes = nlohmann::json::parse(shown.out, nullptr, false);
  std::optional<Prefix> best;
  if (routes.is_array()) {
    for (const nlohmann::json& route : routes) {
      std::string dst = route.value("dst", "");
      // ParsePrefix would refuse the word "default", so it is spelled as the prefix of length 0. A
      // host route listed without a slash gets length 32.
      std::optional<Prefix> network =
          dst == "default" ? ParsePrefix("0.0.0.0/0") : ParsePrefix(dst);
      if (network && Contains(*network, address) && (!best || network->length > best->length)) {
        best = network;
      }
    }
  }
  if (!best || best->length == 0) return {"default", "default"};
  return {AddressText(*best), MaskText(best->length)};
}

Outcome Get(const std::string& target) {
  std::optional<Prefix> address = ParsePrefix(target);
  if (!address || address->ipv6 || !address->bare) {
    return {1, "", "route: bad address: " + target + "\n"};
  }
  Outcome looked = RunSystem({kIp, "-j", "route", "get", target});
  nlohmann::json answer = nlohmann::json::parse(looked.out, nullptr, false);
  // An answer without a type counts as unicast; one with any other type is reported as if no route
  // existed.
  if (looked.status != 0 || !answer.is_array() || answer.empty() ||
      answer[0].value("type", "unicast") != "unicast") {
    return {1, "", formats::RouteSocketError("not in table")};
  }
  formats::RouteLookup lookup;
  lookup.target = target;
  std::tie(lookup.destination, lookup.mask) = MatchingNetwork(*address);
  if (answer[0].contains("gateway")) lookup.gateway = answer[0]["gateway"].get<std::string>();
  lookup.interface = answer[0].value("dev", "");
  return {0, formats::RouteGet(lookup), ""};
}

Outcome Change(const std::string& verb, const std::string& network,
               const std::optional<std::string>& interface) {
  std::optional<Prefix> prefix = ParsePrefix(network);
  if (!prefix || prefix->ipv6) return {1, "", "route: bad address: " + network + "\n"};
  Args argv = {kIp, "-4", "route", verb == "add" ? "add" : "del", network};
  if (interface) argv.insert(argv.end(), {"dev", *interface});
  Outcome changed = RunSystem(argv);
  std::string shown = AddressText(*prefix);
  if (changed.status == 0) return {0, formats::RouteChanged(verb, shown, interface), ""};
  std::string reason = Reason(changed.err);
  // Replaced before the text is used, since the reason goes into both standard output and standard
  // error.
  if (reason == "No such process") reason = "not in table";
  return {1, formats::RouteChangeFailed(verb, shown, interface, reason),
          formats::RouteSocketError(reason)};
}

}  // namespace

std::optional<Action> RouteAction(const Args& args) {
  if (Matches(args, {"-n", "get", "-inet", "*"})) {
    return Action{false, [target = args[3]](State&, const std::string&) { return Get(target); }};
  }
  if (Matches(args, {"-n", "add", "-net", "*", "-interface", "*"})) {
    return Action{false, [network = args[3], interface = args[5]](State&, const std::string&) {
                    return Change("add", network, interface);
                  }};
  }
  // No interface is passed, so the command has no "dev" and the route is chosen by network alone.
  if (Matches(args, {"-n", "delete", "-net", "*"})) {
    return Action{false, [network = args[3]](State&, const std::string&) {
                    return Change("delete", network, std::nullopt);
                  }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
