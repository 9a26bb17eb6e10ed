// The active-interface test against interfaces made in a network namespace of its own.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/macnetwork/macnetwork.h"
#include "test/netns/netns.h"

namespace tovik::macnetwork {
namespace {

using namespace std::chrono_literals;

TEST(InterfaceActive, UpNonLoopbackWithAGlobalAddress) {
  if (auto why = netns::UnavailableReason()) GTEST_SKIP() << *why;
  auto ns = netns::Namespace::Create();
  ASSERT_TRUE(ns) << ns.error().Text();
  struct Case {
    const char* name;
    std::vector<std::string> address;  // "ip address add" arguments; empty: none
    bool up, active;
  };
  const Case cases[] = {
      {"t-private", {"10.9.0.1/24"}, true, true},
      {"t-global6", {"2001:db8::5/64", "nodad"}, true, true},
      {"t-down", {"10.9.1.1/24"}, false, false},
      {"t-linklocal", {"169.254.7.1/16"}, true, false},
      {"t-linklocal6", {"fe80::5/64", "nodad"}, true, false},
      {"t-bare", {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto exec = [&](std::vector<std::string> argv) {
      auto r = (*ns)->Exec(std::move(argv), 10s);
      ASSERT_TRUE(r && r->Success()) << (r ? r->err : r.error().Text());
    };
    exec({"ip", "tuntap", "add", "dev", c.name, "mode", "tun"});
    if (!c.address.empty()) {
      std::vector<std::string> argv = {"ip", "address", "add"};
      argv.insert(argv.end(), c.address.begin(), c.address.end());
      argv.insert(argv.end(), {"dev", c.name});
      exec(argv);
    }
    if (c.up) exec({"ip", "link", "set", c.name, "up"});
    EXPECT_EQ((*ns)->InNamespace([&] { return InterfaceActive(c.name); }), c.active);
  }
  EXPECT_FALSE((*ns)->InNamespace([] { return InterfaceActive("lo"); }));
  EXPECT_FALSE((*ns)->InNamespace([] { return InterfaceActive("missing0"); }));
}

}  // namespace
}  // namespace tovik::macnetwork
