// The repair actions against the stand-in networksetup and scutil: the refusals in their order, a
// service with a configuration script among several, and a restore with the proxy gone.
#include "cmd/tovik-core/proxyrepair/proxy_repair.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/macnetwork/macnetwork.h"
#include "test/standins/proxy_fixture.h"

namespace tovik::core {
namespace {

using List = std::vector<std::string>;
using Items = std::vector<accelchoice::SelectedItem>;

accelchoice::SelectedItem Item(std::string type, std::string value, bool selected = true) {
  return {.item = {.id = value, .type = std::move(type), .value = value, .enabled = true},
          .selected = selected};
}

const Items kSuffix = {Item("DOMAIN-SUFFIX", "example.com")};
const List kSuffixNames = {"*.example.com", "example.com"};

class ProxyRepairTest : public standins::NetServicesTest {
 protected:
  base::Status Repair(bool restore, const Items& items = kSuffix) {
    return env_->InNamespace([&] {
      return RepairSystemProxy(base::Context(), cfg_, restore, [&](const base::Context&) {
        ++listed_;
        return base::Result<Items>(items);
      });
    });
  }
  std::string Journal() const { return base::testfs::ReadFile(journal_); }

  base::testfs::TempDir dir_{"proxy-repair"};
  Options cfg_{.manage_system = true, .system_state = dir_.Path() + "/managed-network.json"};
  std::string journal_ = macnetwork::BypassJournalPath(cfg_.system_state);
  int listed_ = 0;
};

TEST_F(ProxyRepairTest, RefusalsComeBeforeAnyListIsWritten) {
  const struct {
    std::string name;
    std::function<void(standins::NetServices&)> change;
    Items items;
    base::Error error;
    bool listed;
  } cases[] = {
      {"discovery beside a manual proxy, before the items are listed",
       [](standins::NetServices& m) { m.services[0].discovery = true; }, kSuffix,
       kErrAutoProxyScript, false},
      {"a configuration script without a manual proxy",
       [](standins::NetServices& m) {
         m.services[0].web.enabled = false;
         m.services[0].auto_proxy_url = "http://127.0.0.1/proxy.pac";
         m.services[0].auto_proxy_enabled = true;
       },
       kSuffix, macnetwork::kErrProxyChanged, false},
      {"no proxy at all", [](standins::NetServices& m) { m.services[0].web.enabled = false; },
       kSuffix, macnetwork::kErrProxyChanged, false},
      {"no selected domain item",
       nullptr,
       {Item("DOMAIN", "off.example", false), Item("IP-CIDR", "198.51.100.0/24")},
       clashcompat::kErrEmpty,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    standins::NetServices model = standins::ManualProxy();
    if (c.change) c.change(model);
    Seed(model);
    listed_ = 0;
    base::Status repaired = Repair(false, c.items);
    ASSERT_FALSE(repaired);
    EXPECT_EQ(repaired.error(), c.error);
    EXPECT_EQ(listed_ > 0, c.listed);
    EXPECT_FALSE(WroteBypass());
  }
}

TEST_F(ProxyRepairTest, WithoutSystemManagementBothActionsRefuse) {
  Seed(standins::ManualProxy());
  for (const bool restore : {false, true}) {
    for (Options cfg :
         {Options{.system_state = cfg_.system_state}, Options{.manage_system = true}}) {
      cfg_ = cfg;
      base::Status repaired = Repair(restore);
      ASSERT_FALSE(repaired);
      EXPECT_EQ(repaired.error(), macnetwork::kErrBypass);
    }
  }
  EXPECT_EQ(listed_, 0);
  EXPECT_FALSE(WroteBypass());
}

// The store names no primary service, so every active service with the proxy is edited in service
// order; the second one's configuration script stops the action before its list is touched.
TEST_F(ProxyRepairTest, AScriptOnALaterServiceKeepsTheEarlierOnesApplied) {
  standins::NetServices model = standins::ManualProxy();
  model.services[0].id.clear();
  model.services[1].device = "en0";
  model.services[1].bypass = {"intranet.example"};
  model.services[1].auto_proxy_url = "http://127.0.0.1/proxy.pac";
  model.services[1].auto_proxy_enabled = true;
  Seed(model);
  base::Status repaired = Repair(false);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error(), kErrAutoProxyScript);
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, (List{"*.local", "*.example.com", "example.com"}));
  EXPECT_EQ(ModelOf("Ethernet").bypass, List{"intranet.example"});
  EXPECT_NE(Journal().find(R"("Wi-Fi":{)"), std::string::npos);
  EXPECT_EQ(Journal().find("Ethernet"), std::string::npos);
}

TEST_F(ProxyRepairTest, RestoreNeedsNothingButTheJournalAndTheLists) {
  Seed(standins::ManualProxy());
  ASSERT_TRUE(Repair(false));
  ASSERT_TRUE(env_->UpdateState([](standins::State& state) {
    standins::NetService& wifi = state.network.services[0];
    wifi.web.enabled = false;
    wifi.auto_proxy_url = "http://127.0.0.1/proxy.pac";
    wifi.auto_proxy_enabled = true;
  }));
  listed_ = 0;
  base::Status restored = Repair(true);
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(listed_, 0);
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, List{"*.local"});
  EXPECT_EQ(Journal(), R"({"version":1,"services":{}})");
}

TEST_F(ProxyRepairTest, SelectionsShowPendingServicesAsNone) {
  macnetwork::BypassJournal journal = {
      {"Wi-Fi", {.installed = kSuffixNames, .added = kSuffixNames, .domains = kSuffixNames}},
      {"USB", {.installed = kSuffixNames, .domains = kSuffixNames, .pending = true}},
  };
  ASSERT_TRUE(macnetwork::SaveBypassJournal(journal_, journal));
  auto shown = ProxyBypassSelections(journal_);
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, (BypassSelections{{"USB", std::nullopt}, {"Wi-Fi", kSuffixNames}}));
  base::testfs::WriteFile(journal_, "not json");
  EXPECT_FALSE(ProxyBypassSelections(journal_));
}

}  // namespace
}  // namespace tovik::core
