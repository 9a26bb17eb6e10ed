// dscacheutil -q host: what the directory service's cache holds for a name, as the harness seeded
// it.
#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

Outcome HostQuery(State& state, const std::string& name) {
  for (const auto& [cached, addresses] : state.host_cache) {
    if (cached == name) return {0, formats::DscacheHost(name, addresses), ""};
  }
  return {};
}

}  // namespace

std::optional<Action> DscacheutilAction(const Args& args) {
  if (Matches(args, {"-q", "host", "-a", "name", "*"})) {
    return Action{false,
                  [name = args[4]](State& s, const std::string&) { return HostQuery(s, name); }};
  }
  return std::nullopt;
}

}  // namespace tovik::standins
