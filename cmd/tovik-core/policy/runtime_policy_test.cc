// The runtime policy against a managed network started on the stand-in system tools, so that each
// policy change really moves the guard, the routes and the resolver files.
#include "cmd/tovik-core/policy/runtime_policy.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "cmd/tovik-core/testing/testing_log.h"
#include "internal/base/test_files.h"
#include "internal/controlclient/test_server.h"
#include "test/standins/fixture.h"

namespace tovik::core {
namespace {

using controlrecords::AccelerationCatalog;
using controlrecords::AccelerationItem;
using std::chrono_literals::operator""ms;

constexpr char kListen[] = "127.0.0.1:19553";
constexpr char kBase[] = R"({"schema_version":1,"version":1,"rules":[
  {"id":"lan","type":"IP-CIDR","value":"192.168.0.0/16","action":"DIRECT"}],"final":"DIRECT"})";

base::IPPrefix P(std::string_view text) { return *base::IPPrefix::parse(text); }

AccelerationItem Item(std::string id, std::string type, std::string value) {
  return {.id = id, .name = id, .type = type, .value = value, .enabled = true};
}

AccelerationCatalog Catalog(std::int64_t version, std::vector<AccelerationItem> items) {
  return {.version = version, .items = std::move(items)};
}

const AccelerationCatalog kFirst =
    Catalog(2, {Item("a", "DOMAIN", "a.example"), Item("b", "DOMAIN", "b.example")});

std::unique_ptr<darwinnet::Managed> Unstarted(std::vector<std::string> domains) {
  auto made = darwinnet::Managed::New("utun7", kListen, std::move(domains));
  EXPECT_TRUE(made);
  return std::move(*made);
}

TEST(SamePolicy, ComparesZonesBlockedAndRoutesInOrder) {
  auto set = accelchoice::Build(
      kBase,
      Catalog(2, {Item("b", "DOMAIN", "b.example"), Item("a", "DOMAIN", "a.example"),
                  Item("r", "IP-CIDR", "203.0.113.0/24")}),
      nullptr, 2);
  ASSERT_TRUE(set) << set.error().Text();
  const std::vector<std::string> zones = (*set)->ProtectedDNSZones();
  ASSERT_EQ(zones.size(), 2u);
  auto same = Unstarted(zones);
  ASSERT_TRUE(same->SetProxyRoutes({P("203.0.113.0/24")}));
  ASSERT_TRUE(same->SetKnownIPv6({P("2001:db8::1/128")}));  // not compared
  EXPECT_TRUE(SamePolicy(**set, *same));

  auto reordered = Unstarted({zones[1], zones[0]});
  ASSERT_TRUE(reordered->SetProxyRoutes({P("203.0.113.0/24")}));
  EXPECT_FALSE(SamePolicy(**set, *reordered));
  auto other_routes = Unstarted(zones);
  EXPECT_FALSE(SamePolicy(**set, *other_routes));
}

// A started managed network of the first catalog, and the policy around it.
class RuntimePolicyStandins : public standins::StandinsTest {
 protected:
  void SetUp() override {
    StandinsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(env_->AddUtun("utun7"));
    Cache({{"a.example", "2001:db8::a"}, {"b.example", "2001:db8::b"}});
    auto choices = accelchoice::Choices::Open(dir_.Path() + "/choices");
    ASSERT_TRUE(choices);
    choices_ = *choices;
    auto set = accelchoice::Build(kBase, kFirst, choices_.get(), 1);
    ASSERT_TRUE(set);
    auto manager = rules::Manager::NewManager(*set);
    ASSERT_TRUE(manager);
    manager_ = std::move(*manager);
    auto mappings = virtualip::New(*set);
    ASSERT_TRUE(mappings);
    std::shared_ptr<darwinnet::Managed> managed = Unstarted((*set)->ProtectedDNSZones());
    managed->SetStatePath("/var/db/tovik_proxy/managed-network.json");
    auto started = InNamespace([&] { return managed->Start(); });
    ASSERT_TRUE(started) << started.error().Text();
    policy_ = std::make_unique<RuntimePolicy>(RuntimePolicy::Parts{
        .base = kBase,
        .catalog = kFirst,
        .choices = choices_,
        .manager = manager_,
        .mappings = *mappings,
        .managed = managed,
        .version = 1,
        .cache_path = dir_.Path() + "/choices.catalog",
        .ipv6_path = dir_.Path() + "/choices.ipv6",
        .guards = {.names = {{"a.example", {P("2001:db8::9/128")}}}},
        .dns_upstream = "127.0.0.1:9",  // nothing answers: the cache alone counts
        .endpoints = {"127.0.0.1:9", "198.51.100.9:443"},
    });
    managed_ = std::move(managed);
  }
  void TearDown() override {
    if (managed_) (void)InNamespace([&] { return managed_->Close(); });
  }

  void Cache(std::vector<std::pair<std::string, std::string>> hosts) {
    ASSERT_TRUE(env_->UpdateState([&](standins::State& state) {
      state.host_cache.clear();
      for (auto& [name, addr] : hosts) state.host_cache.push_back({name, {addr}});
    }));
  }

  base::Status InNamespace(const std::function<base::Status()>& step) {
    return env_->InNamespace(step);
  }
  base::Status Apply(const AccelerationCatalog& catalog) {
    return InNamespace([&] { return policy_->Apply(catalog); });
  }
  std::vector<std::string> Guarded() {
    std::vector<std::string> guarded;
    const auto state = env_->ReadState();
    for (const std::string& rule : state->anchor_rules) {
      if (rule.find("inet6") != std::string::npos) {
        guarded.push_back(rule.substr(rule.rfind(' ') + 1));
      }
    }
    std::ranges::sort(guarded);
    return guarded;
  }

  base::testfs::TempDir dir_{"runtime-policy"};
  std::shared_ptr<accelchoice::Choices> choices_;
  std::shared_ptr<rules::Manager> manager_;
  std::shared_ptr<darwinnet::Managed> managed_;
  std::unique_ptr<RuntimePolicy> policy_;
};

TEST_F(RuntimePolicyStandins, ApplyMovesEverythingAndKeepsGuardsOfSelectedNames) {
  // The catalog in force again: a new version, guards found again and kept.
  ASSERT_TRUE(Apply(kFirst));
  EXPECT_EQ(policy_->Version(), 2u);
  EXPECT_EQ(manager_->Current()->Version(), 2u);
  EXPECT_EQ(Guarded(), (std::vector<std::string>{"2001:db8::9", "2001:db8::a", "2001:db8::b"}));

  // A new name is published and guarded; a name the user switches off loses its guards.
  Cache({{"c.example", "2001:db8::c"}});
  ASSERT_TRUE(choices_->SetMany({"a"}, false, kFirst));
  const AccelerationCatalog next =
      Catalog(3, {Item("a", "DOMAIN", "a.example"), Item("b", "DOMAIN", "b.example"),
                  Item("c", "DOMAIN", "c.example")});
  ASSERT_TRUE(Apply(next));
  EXPECT_EQ(policy_->Version(), 3u);
  const accelchoice::IPv6Guards guards = policy_->Guards();
  EXPECT_EQ(guards.names.count("a.example"), 0u);
  EXPECT_EQ(guards.names.at("b.example"), std::vector{P("2001:db8::b/128")});
  EXPECT_EQ(Guarded(), (std::vector<std::string>{"2001:db8::b", "2001:db8::c"}));
  EXPECT_TRUE(env_->InNamespace(
      [] { return std::filesystem::exists(darwinnet::ResolverPath("c.example")); }));
  EXPECT_EQ(*accelchoice::LoadIPv6Guards(dir_.Path() + "/choices.ipv6"), guards);
  EXPECT_EQ(*accelchoice::LoadCatalog(dir_.Path() + "/choices.catalog"), next);
}

TEST_F(RuntimePolicyStandins, ARefusedOrHalfFailedApplyLeavesWhatItMust) {
  const std::vector<std::string> guarded = Guarded();
  auto refused = Apply(Catalog(3, {Item("r", "IP-CIDR", "198.51.100.0/24")}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "IP-CIDR PROXY range 198.51.100.0/24 would intercept Relay/DNS bootstrap "
            "198.51.100.9; add an earlier DIRECT exception");
  EXPECT_EQ(policy_->Version(), 1u);
  EXPECT_EQ(manager_->Current()->Version(), 1u);
  EXPECT_EQ(Guarded(), guarded);
  EXPECT_FALSE(std::filesystem::exists(dir_.Path() + "/choices.ipv6"));

  // A catalog cache that cannot be written fails the call after the switch.
  std::filesystem::create_directory(dir_.Path() + "/choices.catalog");
  ASSERT_FALSE(Apply(Catalog(4, {Item("b", "DOMAIN", "b.example")})));
  EXPECT_EQ(policy_->Version(), 2u);
  EXPECT_EQ(manager_->Current()->Version(), 2u);
}

// The control API of the poll, in the namespace, answering the catalog of the moment.
class PollStandins : public RuntimePolicyStandins {
 protected:
  void SetUp() override {
    RuntimePolicyStandins::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    control_ = env_->InNamespace([this] {
      return std::make_unique<controlclient::testing::Server>(
          [this](const controlclient::testing::Request&) {
            std::lock_guard lock(mu_);
            return controlclient::testing::Response{.body = catalog_};
          },
          controlclient::testing::Server::Mode::kHttp);
    });
    credential_ = dir_.Path() + "/credential.json";
  }

  // The log lines of a poll of `ticks` ticks of 100 ms.
  std::vector<std::string> Poll(int ticks) {
    LogCapture log;
    auto [ctx, cancel] = base::WithTimeout(base::Context(), ticks * 100ms + 50ms);
    (void)InNamespace([&, ctx = ctx] {
      policy_->Poll(ctx, control_->Url(), credential_, 100ms);
      return base::Status{};
    });
    cancel();
    return log.Lines();
  }

  std::mutex mu_;
  std::string catalog_ =
      R"({"version":1,"items":[{"id":"b","name":"b","type":"DOMAIN","value":"b.example","enabled":true}]})";
  std::unique_ptr<controlclient::testing::Server> control_;
  std::string credential_;
};

TEST_F(PollStandins, AppliesAnyOtherVersionAndLogsEachProblemPerTick) {
  EXPECT_TRUE(Poll(2).empty());  // no credential file: silent
  EXPECT_EQ(policy_->Version(), 1u);

  base::testfs::WriteFile(credential_, "{");
  const std::vector<std::string> lines = Poll(2);
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_TRUE(line.starts_with("catalog credential: ")) << line;
  }

  // A lower version than the one in force is applied too, once.
  base::testfs::WriteFile(credential_, fmt::format(R"({{"device_id":"{}","device_token":"{}"}})",
                                                   std::string(32, 'a'), std::string(64, 'd')));
  EXPECT_TRUE(Poll(3).empty());
  EXPECT_EQ(policy_->Version(), 2u);
  EXPECT_EQ(Guarded(), (std::vector<std::string>{"2001:db8::b"}));

  {
    std::lock_guard lock(mu_);
    catalog_ = R"({"version":5,"items":[{"id":"r","name":"r","type":"IP-CIDR",)"
               R"("value":"198.51.100.0/24","enabled":true}]})";
  }
  const std::vector<std::string> refused = Poll(2);
  ASSERT_FALSE(refused.empty());
  for (const std::string& line : refused) {
    EXPECT_TRUE(line.starts_with("catalog apply: IP-CIDR PROXY range 198.51.100.0/24")) << line;
  }
  EXPECT_EQ(policy_->Version(), 2u);
}

TEST(RuntimePolicyPoll, WithoutAClientThePollLogsOnceAndEnds) {
  RuntimePolicy policy({});
  LogCapture log;
  policy.Poll(base::Context(), "ftp://nowhere", "/nonexistent", 10ms);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("catalog API unavailable: ")) << lines[0];
}

}  // namespace
}  // namespace tovik::core
