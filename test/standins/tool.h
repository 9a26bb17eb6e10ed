// The stand-in tools' common ground: one call, its outcome, and the helpers the tools share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "test/standins/state.h"

namespace tovik::standins {

using Args = std::vector<std::string>;

struct Outcome {
  int status = 0;
  std::string out, err;
};

// One known argument vector of a tool, ready to run against the state.
struct Action {
  bool reads_input = false;  // the whole standard input belongs to the call
  std::function<Outcome(State& state, const std::string& input)> run;
};

// Each tool recognises its argument vectors; nothing means the vector is unknown.
std::optional<Action> RouteAction(const Args& args);
std::optional<Action> IfconfigAction(const Args& args);
std::optional<Action> PfctlAction(const Args& args);
std::optional<Action> ScutilAction(const Args& args);
std::optional<Action> DscacheutilAction(const Args& args);
std::optional<Action> PsAction(const Args& args);
std::optional<Action> PlutilAction(const Args& args);
std::optional<Action> LaunchctlAction(const Args& args);
std::optional<Action> NetworksetupAction(const Args& args);
// scutil's proxy side: --proxy, and the store's "show KEY" commands on standard input.
std::optional<Action> ScutilProxyAction(const Args& args);

// True when `args` has the pattern's length and every entry equals the pattern's, "*" matching any.
bool Matches(const Args& args, const Args& pattern);

// Runs a program of the real system (iproute2, nft) by absolute path and captures its streams.
Outcome RunSystem(const Args& argv, const std::string& input = "");
inline constexpr const char* kIp = "/usr/sbin/ip";
inline constexpr const char* kNft = "/usr/sbin/nft";
inline constexpr const char* kPython = "/usr/bin/python3";

// An address or prefix of either family: "198.51.100.7", "203.0.113.0/24", "2001:db8::1/128".
struct Prefix {
  bool ipv6 = false;
  unsigned char bytes[16] = {};
  unsigned length = 0;
  bool bare = false;  // written without a length
};
std::optional<Prefix> ParsePrefix(const std::string& text);
std::string AddressText(const Prefix& prefix);  // the address alone, in standard notation
// The prefix as pfctl lists it: a full-length prefix as its bare address.
std::string PfText(const Prefix& prefix);
// A dotted IPv4 netmask as a prefix length; nothing for a mask with holes.
std::optional<unsigned> MaskLength(const std::string& mask);
std::string MaskText(unsigned length);

// Brings the nftables mirror in line with the anchor and the enable references, when it is on.
Outcome SyncMirror(const State& state);

}  // namespace tovik::standins
