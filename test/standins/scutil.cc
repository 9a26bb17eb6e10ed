// scutil --dns: the default resolver, one scoped resolver per file of /etc/resolver (as the
// system's configuration daemon reads them), and the scoped domains the harness says still linger.
#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "test/standins/formats.h"
#include "test/standins/tool.h"

namespace tovik::standins {
namespace {

constexpr const char* kResolverDir = "/etc/resolver";

// The file's name is the domain. The first nameserver line wins but the last port line does, and
// lines with other keys are ignored. A file that cannot be opened still gives a resolver, with an
// empty nameserver and no port.
formats::Resolver ReadResolverFile(const std::string& domain) {
  formats::Resolver resolver{domain, "", std::nullopt};
  std::ifstream file(std::string(kResolverDir) + "/" + domain);
  for (std::string line; std::getline(file, line);) {
    std::istringstream fields(line);
    std::string key, value;
    fields >> key >> value;
    if (key == "nameserver" && resolver.nameserver.empty()) resolver.nameserver = value;
    if (key == "port") resolver.port = value;
  }
  return resolver;
}

// A directory that cannot be opened gives an empty list. Names are sorted because readdir promises
// no order, which keeps the listing stable.
std::vector<std::string> ResolverFiles() {
  std::vector<std::string> names;
  if (DIR* dir = opendir(kResolverDir)) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The default resolver, which has no domain, comes first, then the files by name, then the
// lingering domains in their stored order. A domain found in both places is listed twice.
Outcome Dns(State& state, const std::string&) {
  std::vector<formats::Resolver> resolvers = {{std::nullopt, "192.0.2.1", std::nullopt}};
  for (const std::string& domain : ResolverFiles()) resolvers.push_back(ReadResolverFile(domain));
  for (const std::string& domain : state.lingering_domains) {
    resolvers.push_back({domain, "127.0.0.1", std::nullopt});
  }
  return {0, formats::ScutilDns(resolvers), ""};
}

}  // namespace

std::optional<Action> ScutilAction(const Args& args) {
  if (Matches(args, {"--dns"})) return Action{false, Dns};
  return ScutilProxyAction(args);
}

}  // namespace tovik::standins
