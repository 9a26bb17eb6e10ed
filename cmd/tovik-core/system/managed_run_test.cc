/*
 * Checks the two helpers that turn URLs and options into endpoint strings, without any network
 * access.
 */
#include "cmd/tovik-core/system/managed_run.h"

#include <gtest/gtest.h>

namespace tovik::core {
namespace {

// The rows cover default and explicit ports, a dropped path and user name, an IPv6 host that keeps
// its brackets, and inputs that must give nothing.
TEST(ControlAPIEndpoint, TakesTheHostWithTheSchemesDefaultPort) {
  const struct {
    std::string url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://api.example", "api.example:443"},
      {"http://api.example/v1/", "api.example:80"},
      {"https://api.example:8443/base", "api.example:8443"},
      {"https://[2001:db8::1]", "[2001:db8::1]:443"},
      {"https://user@api.example", "api.example:443"},
      {"api.example", std::nullopt},
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ControlAPIEndpoint(c.url), c.want) << c.url;
}

TEST(StartEndpoints, NamesTheRelayOnlyInStaticRouteMode) {
  Options opts{.relay = "192.0.2.7:19445",
               .control_api = "https://api.example",
               .dns_upstream = "1.1.1.1:53"};
  EXPECT_EQ(StartEndpoints(opts), (std::vector<std::string>{"1.1.1.1:53", "192.0.2.7:19445"}));
  opts.route_id = "r";
  EXPECT_EQ(StartEndpoints(opts), (std::vector<std::string>{"1.1.1.1:53", "api.example:443"}));
  // An unusable URL in route mode shortens the list to the DNS upstream; the relay does not take
  // its place.
  opts.control_api = "not a url";
  EXPECT_EQ(StartEndpoints(opts), std::vector<std::string>{"1.1.1.1:53"});
}

}  // namespace
}  // namespace tovik::core
