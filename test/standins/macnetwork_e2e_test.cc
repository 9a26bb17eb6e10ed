// System proxy inspection and the bypass editor against the stand-in networksetup and scutil in a
// namespace of their own, with the real tool runner at the tools' real paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/test_files.h"
#include "internal/clashcompat/clashcompat.h"
#include "internal/macnetwork/macnetwork.h"
#include "test/standins/proxy_fixture.h"

namespace tovik::macnetwork {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

class ProxyStandinsTest : public standins::NetServicesTest {
 protected:
  std::string Journal() const { return base::testfs::ReadFile(journal_); }
  // What the repair action waits for: the proxy stable with the names bypassed, for 4 s at most.
  base::Status WaitStable(const Proxy& expected, const List& names) {
    auto [wait_ctx, cancel] = base::WithTimeout(ctx_, 4s);
    auto status = WaitProxyBypass(
        wait_ctx, expected, names, [](const base::Context& c) { return SystemProxy(c); }, 500ms);
    cancel();
    return status;
  }

  base::testfs::TempDir dir_{"macnetwork-standins"};
  // The members depend on their order of declaration: the directory has to exist before the
  // journal path is built from it, and the path before the editor takes it.
  std::string journal_ = BypassJournalPath(dir_.Path() + "/managed-network.json");
  BypassEditor editor_ = SystemBypassEditor(journal_);
  base::Context ctx_;
};

// The bypass names of one selected DOMAIN-SUFFIX item.
List SuffixNames() {
  auto names = clashcompat::Domains(
      {{.item = {.id = "a", .type = "DOMAIN-SUFFIX", .value = "Example.com", .enabled = true},
        .selected = true}});
  EXPECT_TRUE(names);
  // A failed conversion is reported by the expectation above, and the caller then goes on with an
  // empty list instead of reading a missing value.
  return names.value_or(List{});
}

TEST_F(ProxyStandinsTest, ApplyThenRestore) {
  Seed(standins::ManualProxy());
  const List names = SuffixNames();
  base::Result<Proxy> proxy;
  base::Result<std::vector<Service>> services;
  base::Status applied, waited, restored;
  // The results are captured by reference and asserted after the call, because the fatal gtest
  // assertions need a function that returns void and this lambda returns an int. An early return
  // leaves the later results at their defaults, and the first ASSERT outside then reports the
  // cause.
  env_->InNamespace([&] {
    proxy = SystemProxy(ctx_);
    if (!proxy) return 0;
    services = ProxyServices(ctx_, *proxy);
    if (!services) return 0;
    applied = editor_.Apply(ctx_, services->front().name, names);
    waited = WaitStable(*proxy, names);
    return 0;
  });
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_EQ(
      *proxy,
      (Proxy{.enabled = true, .hosts = {"127.0.0.1"}, .ports = {"7890"}, .bypass = {"*.local"}}));
  ASSERT_TRUE(services) << services.error().Text();
  EXPECT_EQ(*services, (std::vector<Service>{{"Wi-Fi", "en0"}}));
  ASSERT_TRUE(applied) << applied.error().Text();
  EXPECT_TRUE(waited) << waited.error().Text();
  // The user's own entry stays first and the two names derived from Example.com follow it in lower
  // case, the wildcard before the bare name.
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, (List{"*.local", "*.example.com", "example.com"}));
  // The journal keeps the list from before the edit as well as the one installed, and pending is
  // false once the write is done.
  EXPECT_EQ(Journal(), R"({"version":1,"services":{"Wi-Fi":{"original":["*.local"],)"
                       R"("installed":["*.local","*.example.com","example.com"],)"
                       R"("added":["*.example.com","example.com"],)"
                       R"("domains":["*.example.com","example.com"],"pending":false}}})");

  restored = env_->InNamespace([&] { return editor_.Restore(ctx_); });
  ASSERT_TRUE(restored) << restored.error().Text();
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, List{"*.local"});
  // A finished restore removes the service's entry but leaves the journal file with an empty set.
  EXPECT_EQ(Journal(), R"({"version":1,"services":{}})");
}

TEST_F(ProxyStandinsTest, AnotherProgramReappliesItsList) {
  standins::NetServices model = standins::ManualProxy();
  // Apply's write sets the count of reads to 0. The first read after it still returns the
  // installed list, and the second finds only *.local again.
  model.services[0].reapply_after_reads = 2;
  model.services[0].reapply_list = {"*.local"};
  Seed(model);
  const List names = SuffixNames();
  base::Result<Proxy> proxy;
  base::Status applied, waited;
  env_->InNamespace([&] {
    proxy = SystemProxy(ctx_);
    if (!proxy) return 0;
    applied = editor_.Apply(ctx_, "Wi-Fi", names);
    waited = WaitStable(*proxy, names);
    return 0;
  });
  ASSERT_TRUE(proxy) << proxy.error().Text();
  ASSERT_TRUE(applied) << applied.error().Text();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), kErrProxyChanged);
  // The edit itself was completed, so its journal entry is no longer pending even though the other
  // program undid the list.
  EXPECT_NE(Journal().find(R"("pending":false)"), std::string::npos);
}

TEST_F(ProxyStandinsTest, ChangeBetweenTwoReadsIsNeverOverwritten) {
  standins::NetServices model = standins::ManualProxy();
  // The first read returns *.local alone and the second also returns someone.else, so the list
  // changes after Apply has first looked at it.
  model.services[0].change_at_read = 2;
  model.services[0].change_list = {"*.local", "someone.else"};
  Seed(model);
  base::Status applied =
      env_->InNamespace([&] { return editor_.Apply(ctx_, "Wi-Fi", SuffixNames()); });
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error(), kErrProxyChanged);
  EXPECT_FALSE(WroteBypass());
  EXPECT_EQ(ModelOf("Wi-Fi").bypass, (List{"*.local", "someone.else"}));
  // The entry is in the journal although no list was written, which shows that the intent is
  // recorded ahead of the write.
  EXPECT_NE(Journal().find(R"("pending":true)"), std::string::npos);
}

TEST_F(ProxyStandinsTest, AutomaticProxyScriptIsRefusedWithoutAWrite) {
  standins::NetServices model = standins::ManualProxy();
  model.services[0].auto_proxy_url = "http://127.0.0.1:7890/proxy.pac";
  model.services[0].auto_proxy_enabled = true;
  Seed(model);
  base::Result<Proxy> proxy;
  base::Result<std::vector<Service>> services;
  base::Result<std::string> auto_proxy;
  env_->InNamespace([&] {
    proxy = SystemProxy(ctx_);
    // ProxyServices needs the proxy that was read, so a failed read skips it and is reported by
    // the first assertion below.
    if (proxy) services = ProxyServices(ctx_, *proxy);
    auto_proxy = macnetwork::Run(ctx_, kNetworksetup, {"-getautoproxyurl", "Wi-Fi"});
    return 0;
  });
  ASSERT_TRUE(proxy) << proxy.error().Text();
  EXPECT_TRUE(proxy->pac);
  ASSERT_FALSE(services);
  EXPECT_EQ(services.error(), kErrProxyChanged);
  ASSERT_TRUE(auto_proxy);
  EXPECT_EQ(*auto_proxy, "URL: http://127.0.0.1:7890/proxy.pac\nEnabled: Yes\n");
  EXPECT_FALSE(WroteBypass());
}

}  // namespace
}  // namespace tovik::macnetwork
