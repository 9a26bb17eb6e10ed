// The fixture of the tests that work on the stand-in network services: seeding the model, reading
// a service back, and whether any bypass list was written.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test/standins/fixture.h"
#include "test/standins/netservices.h"

namespace tovik::standins {

// Wi-Fi is the primary service with an HTTP proxy and the bypass list "*.local"; Ethernet has the
// same proxy on a device the namespace does not have.
inline NetServices ManualProxy() {
  const ProxySetting http{.enabled = true, .server = "127.0.0.1", .port = "7890"};
  return {.services = {{.name = "Wi-Fi",
                        .id = "8C3B6F2E-0000-4000-8000-00000000A1A1",
                        .device = "en0",
                        .web = http,
                        .bypass = {"*.local"}},
                       {.name = "Ethernet",
                        .id = "8C3B6F2E-0000-4000-8000-00000000B2B2",
                        .device = "en5",
                        .web = http}},
          .primary = "Wi-Fi"};
}

class NetServicesTest : public StandinsTest {
 protected:
  void Seed(const NetServices& model) {
    auto seeded = env_->UpdateState([&](State& state) { state.network = model; });
    ASSERT_TRUE(seeded) << seeded.error().Text();
  }
  NetService ModelOf(const std::string& name) {
    auto state = env_->ReadState();
    EXPECT_TRUE(state) << state.error().Text();
    for (const NetService& s : state ? state->network.services : std::vector<NetService>{}) {
      if (s.name == name) return s;
    }
    ADD_FAILURE() << "no service " << name;
    return {};
  }
  bool WroteBypass() {
    for (const CallRecord& call : Calls()) {
      if (call.tool == "networksetup" && !call.args.empty() &&
          call.args[0] == "-setproxybypassdomains") {
        return true;
      }
    }
    return false;
  }
};

}  // namespace tovik::standins
