#include "cmd/TovikProxyMenu/models/snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/TovikProxyMenu/l10n/language.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;

const Moment kLaunch{std::chrono::seconds(1'800'000'000)};

CoreStatus Status(std::string state) {
  CoreStatus status;
  status.state = std::move(state);
  status.route_name = "东京 01";
  return status;
}

Subscription Account(std::int64_t quota, std::int64_t remaining) {
  return {.quota_bytes = quota,
          .remaining_bytes = remaining,
          .device_limit = 3,
          .online_devices = 1,
          .active = true};
}

AccelerationChoice Choice(std::string id, std::string value, bool selected) {
  return {id, "name-" + id, "DOMAIN", std::move(value), selected};
}

SnapshotSources Reachable(std::optional<CoreStatus> status) {
  SnapshotSources s;
  s.backend_available = true;
  s.launched_at = kLaunch;
  s.last_status = std::move(status);
  s.selected_route_condition = "可用";
  return s;
}

struct Case {
  const char* name;
  std::function<SnapshotSources()> sources;
  std::chrono::seconds after_launch;
  std::function<void(const DesktopSnapshot&)> check;
};

TEST(DesktopSnapshot, EmptySnapshot) {
  const DesktopSnapshot empty;
  EXPECT_EQ(empty.state, "loading");
  EXPECT_EQ(empty.route, "—");
  EXPECT_EQ(empty.connected_duration, "00:00");
  EXPECT_EQ(empty.recovery_action, "network");
}

TEST(DesktopSnapshot, Derivation) {
  AppLanguage::Select("zh");
  const Case cases[] = {
      {"backend never reached, 3 s after launch",
       [] { return SnapshotSources{.launched_at = kLaunch}; }, 3s,
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "loading"); }},
      {"backend never reached, 6 s after launch",
       [] { return SnapshotSources{.launched_at = kLaunch}; }, 6s,
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "unavailable"); }},
      {"backend lost with an older status kept",
       [] {
         auto s = Reachable(Status("connected"));
         s.backend_available = false;
         return s;
       },
       1s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "unavailable"); }},
      {"account being read",
       [] {
         auto status = Status("disconnected");
         status.subscription_pending = true;
         status.subscription_error = "订阅状态更新失败";
         return Reachable(status);
       },
       10s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "loading-subscription"); }},
      {"account failed",
       [] {
         auto status = Status("disconnected");
         status.subscription_error = "订阅状态更新失败";
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "subscription-error");
         EXPECT_EQ(s.recovery_action, "subscription");
       }},
      {"empty account error",
       [] {
         auto status = Status("protected");
         status.subscription_error = "";
         return Reachable(status);
       },
       10s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "protected"); }},
      {"an account record rules out the account states",
       [] {
         auto status = Status("disconnected");
         status.subscription_pending = true;
         status.subscription = Account(100, 30);
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "disconnected");
         EXPECT_TRUE(s.activated);
       }},
      {"the pending connect wins over the network check",
       [] {
         auto s = Reachable(Status("disconnected"));
         s.network_start_requested = true;
         s.pending_action = "connect";
         s.pending = true;
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "starting");
         EXPECT_EQ(s.connection_phase, "preparing");
         EXPECT_TRUE(s.busy);
         EXPECT_TRUE(s.can_cancel);
         EXPECT_EQ(s.route_status, "连接中");
       }},
      {"disconnect pending while connected",
       [] {
         auto s = Reachable(Status("connected"));
         s.pending_action = "disconnect";
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "stopping");
         EXPECT_EQ(s.route_status, "可用");
       }},
      {"a route switch to a known route",
       [] {
         auto s = Reachable(Status("connected"));
         s.pending_action = "select-route";
         s.pending_route_id = "b";
         s.cached_routes = {{"香港", "a", true}, {"新加坡", "b", true}, {"其他", "b", true}};
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "starting");
         EXPECT_EQ(s.connection_phase, "connecting");
         EXPECT_EQ(s.route, "新加坡");
         EXPECT_EQ(s.route_status, "正在切换线路…");
       }},
      {"a route switch to a route not in the list",
       [] {
         auto s = Reachable(Status("connected"));
         s.pending_route_id = "z";
         s.cached_routes = {{"香港", "a", true}};
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.route, "东京 01");
         EXPECT_EQ(s.route_status, "正在切换线路…");
       }},
      {"no status at all", [] { return Reachable(std::nullopt); }, 10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "loading");
         EXPECT_EQ(s.route, "正在读取线路…");
         EXPECT_EQ(s.upload, "—");
         EXPECT_EQ(s.quota, "—");
         EXPECT_FALSE(s.can_cancel);
       }},
      {"used from the allowance less what is left and reserved",
       [] {
         auto status = Status("offline");
         status.subscription = Account(100, 30);
         status.subscription->reserved_bytes = 20;
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->used, 50);
         EXPECT_EQ(s.subscription->remaining, 50);
         EXPECT_EQ(s.quota, "50 bytes");
         EXPECT_EQ(s.devices, "1 / 3 台在线");
         EXPECT_EQ(s.route_status, "正在重新连接");
       }},
      {"more reserved than the allowance holds",
       [] {
         auto status = Status("connected");
         status.subscription = Account(100, 30);
         status.subscription->reserved_bytes = 80;
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->used, 0);
         EXPECT_EQ(s.subscription->remaining, 100);
       }},
      {"no allowance but bytes used",
       [] {
         auto status = Status("connected");
         status.subscription = Account(0, 0);
         status.subscription->used_bytes = 5;
         auto s = Reachable(status);
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->remaining, 0);
         EXPECT_TRUE(s.subscription->enabled);
       }},
      {"allowance arithmetic that would overflow",
       [] {
         auto status = Status("connected");
         status.subscription = Account(INT64_MIN, INT64_MAX);
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->used, 0);
         EXPECT_EQ(s.subscription->remaining, 0);
       }},
      {"counters beyond the signed range",
       [] {
         auto status = Status("connected");
         status.upload_bytes = UINT64_MAX;
         status.download_bytes = 1500000;
         return Reachable(status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.upload, "9.22 EB");
         EXPECT_EQ(s.download, "1.5 MB");
       }},
      {"a device problem behind a hidden error line",
       [] {
         auto status = Status("error");
         status.last_error = "在线设备已达到上限，请先断开其他设备";
         auto s = Reachable(status);
         s.error_item = {.title = "错误：x", .hidden = true};
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.error, "");
         EXPECT_EQ(s.recovery_action, "subscription");
       }},
      {"the error line, times and menu items",
       [] {
         auto s = Reachable(Status("connected"));
         s.error_item = {.title = "错误：线路暂时不可用，正在自动重连"};
         s.state_item = {.title = "状态：正在加速"};
         s.acceleration_item = {.title = "断开加速", .enabled = true};
         s.disable_item = {.enabled = true};
         s.connected_at = kLaunch + 5s;
         s.transition_started = kLaunch + 9s;
         s.current_rates = {"2 MB/s", "1 KB/s"};
         return s;
       },
       3605s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.error, "错误：线路暂时不可用，正在自动重连");
         EXPECT_EQ(s.status, "状态：正在加速");
         EXPECT_EQ(s.connect_title, "断开加速");
         EXPECT_TRUE(s.can_connect && s.can_protect_off);
         EXPECT_EQ(s.connected_duration, "01:00:00");
         EXPECT_DOUBLE_EQ(s.elapsed, 3596);
         EXPECT_EQ(s.upload_rate, "2 MB/s");
       }},
      {"the network check still to do",
       [] {
         auto s = Reachable(Status("disconnected"));
         s.network_start_requested = true;
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "checking");
         EXPECT_TRUE(s.network_attention);
         EXPECT_EQ(s.network_action_title, "重新检测");
         EXPECT_EQ(s.network_title, "检查尚未完成");
         EXPECT_EQ(s.network_detail, "重新检查后继续连接。");
         EXPECT_FALSE(s.network_busy);
       }},
      {"a check running",
       [] {
         auto s = Reachable(Status("disconnected"));
         s.network_start_requested = true;
         s.network_pending = true;
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_TRUE(s.network_busy);
         EXPECT_FALSE(s.network_attention);
       }},
      {"the quit flow runs",
       [] {
         auto status = Status("connected");
         status.desired = true;
         auto s = Reachable(status);
         s.quit_requested = true;
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_TRUE(s.busy);
         EXPECT_FALSE(s.can_cancel);
       }},
      {"six selected services, a partly selected one and a shared host",
       [] {
         auto s = Reachable(Status("disconnected"));
         s.choices_loaded = true;
         s.choices = {Choice("1", "suno.com", true),
                      Choice("2", "grok.com", true),
                      Choice("3", "claude.ai", true),
                      Choice("4", "openai.com", true),
                      Choice("5", "chatgpt.com", false),
                      Choice("6", "meta.ai", true),
                      Choice("7", "perplexity.ai", true),
                      Choice("8", "example.org", true),
                      Choice("9", "challenges.cloudflare.com", true)};
         return s;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_TRUE(s.services_loaded);
         EXPECT_EQ(s.service_count, 7);
         EXPECT_EQ(s.selected_service_count, 6);
         EXPECT_EQ(s.service_summary, "Claude · Grok · Meta AI · Perplexity");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(MakeDesktopSnapshot(c.sources(), kLaunch + c.after_launch));
  }
}

TEST(DesktopSubscription, Reason) {
  const Moment now = kLaunch;
  struct Case {
    DesktopSubscription account;
    std::string want;
  };
  const Case cases[] = {
      {{.quota = 100, .used = 100, .expires_at = now, .active = true}, "订阅已到期"},
      {{.quota = 100, .used = 100, .expires_at = now + 1s, .active = true}, "流量已用尽"},
      {{.quota = 0, .used = 5, .active = true}, "订阅有效"},
      {{.quota = 100, .used = 5, .active = true, .enabled = false}, "订阅已停用"},
      {{.quota = 100, .used = 5, .active = false}, "订阅暂不可用"},
  };
  AppLanguage::Select("zh");
  for (const Case& c : cases) EXPECT_EQ(c.account.Reason(now), c.want) << c.want;
}

}  // namespace
}  // namespace tovik::menu
