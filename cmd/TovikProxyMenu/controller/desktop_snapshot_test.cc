/*
 * Checks the snapshot rules with a table of cases, each of which prepares state and menu items,
 * picks a moment after launch and inspects the result. The shared helpers build only the fields a
 * case needs, leaving the others at their defaults. The snapshot is made directly from these
 * inputs, so no controller, service or real clock takes part. Most cases concern precedence
 * between rules or the limits of the account arithmetic.
 */
#include "cmd/TovikProxyMenu/controller/desktop_snapshot.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/TovikProxyMenu/l10n/language.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;

// A fixed launch moment makes the grace period and the durations exact in every run.
const Moment kLaunch{std::chrono::seconds(1'800'000'000)};

CoreStatus Status(std::string state) {
  CoreStatus status;
  status.state = std::move(state);
  status.route_name = "东京 01";
  return status;
}

// Used, reserved and enabled are left unset, so a case that does not add them exercises the
// fallbacks for missing values.
Subscription Account(std::int64_t quota, std::int64_t remaining) {
  return {.quota_bytes = quota,
          .remaining_bytes = remaining,
          .device_limit = 3,
          .online_devices = 1,
          .active = true};
}

AccelerationChoice Choice(std::string id, std::string value, bool selected) {
  // The label is deliberately unlike any real service name, so the names expected in the last case
  // have to come from the grouping and not from this text.
  return {id, "name-" + id, "DOMAIN", std::move(value), selected};
}

struct Inputs {
  ControllerState state{kLaunch};
  StatusMenuItems items;
};

// The service answered with `status` (or with nothing).
void Reach(Inputs& in, std::optional<CoreStatus> status) {
  in.state.backend_available = true;
  in.state.last_status = std::move(status);
  // This is the text RouteStatus falls back to when neither a switch nor the state supplies its
  // own, so seeing it shows that no other rule applied.
  in.state.selected_route_condition = "可用";
}

struct Case {
  const char* name;
  std::function<void(Inputs&)> setup;
  // Added to kLaunch to give the moment passed to the snapshot.
  std::chrono::seconds after_launch;
  std::function<void(const DesktopSnapshot&)> check;
};

TEST(DesktopSnapshot, Derivation) {
  // The expected texts are Chinese and pass through the localizer, so the language is fixed before
  // any case runs.
  AppLanguage::Select("zh");
  const Case cases[] = {
      {"backend never reached, 3 s after launch", [](Inputs&) {}, 3s,
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "loading"); }},
      {"backend never reached, 6 s after launch", [](Inputs&) {}, 6s,
       [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "unavailable"); }},
      {"backend lost with an older status kept",
       [](Inputs& in) {
         Reach(in, Status("connected"));
         // Reach marks the backend as available, so the flag is turned off afterwards while the
         // status stays. At 1 s the launch grace would still hold, but it does not apply once a
         // status is known.
         in.state.backend_available = false;
       },
       1s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "unavailable"); }},
      {"account being read",
       [](Inputs& in) {
         auto status = Status("disconnected");
         // Both the pending flag and the error are set, to show that reading wins over failure.
         status.subscription_pending = true;
         status.subscription_error = "订阅状态更新失败";
         Reach(in, status);
       },
       10s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "loading-subscription"); }},
      {"account failed",
       [](Inputs& in) {
         auto status = Status("disconnected");
         // The text contains "订阅", which is also what sends the recovery action to the account
         // page.
         status.subscription_error = "订阅状态更新失败";
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "subscription-error");
         EXPECT_EQ(s.recovery_action, "subscription");
       }},
      {"empty account error",
       [](Inputs& in) {
         auto status = Status("protected");
         // An error that is present but empty counts as no error, so the service's own state
         // stays.
         status.subscription_error = "";
         Reach(in, status);
       },
       10s, [](const DesktopSnapshot& s) { EXPECT_EQ(s.state, "protected"); }},
      {"an account record rules out the account states",
       [](Inputs& in) {
         auto status = Status("disconnected");
         // The pending flag would give "loading-subscription" if the record set on the next line
         // did not switch the account rules off.
         status.subscription_pending = true;
         status.subscription = Account(100, 30);
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "disconnected");
         EXPECT_TRUE(s.activated);
       }},
      {"the pending connect wins over the network check",
       [](Inputs& in) {
         Reach(in, Status("disconnected"));
         // The waiting check first gives "checking", then the pending connect replaces it with
         // "starting", and the route status follows that final word.
         in.state.network_start_requested = true;
         in.state.pending_action = "connect";
         in.state.pending = true;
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
       [](Inputs& in) {
         Reach(in, Status("connected"));
         // Only the action is set. "stopping" has no route text of its own, so the stored
         // condition is shown although the service still reports "connected".
         in.state.pending_action = "disconnect";
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "stopping");
         EXPECT_EQ(s.route_status, "可用");
       }},
      {"a route switch to a known route",
       [](Inputs& in) {
         Reach(in, Status("connected"));
         in.state.pending_action = "select-route";
         in.state.pending_route_id = "b";
         // Two routes share the id "b"; the first one, 新加坡, is expected.
         in.state.cached_routes = {{"香港", "a", true}, {"新加坡", "b", true}, {"其他", "b", true}};
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.state, "starting");
         EXPECT_EQ(s.connection_phase, "connecting");
         EXPECT_EQ(s.route, "新加坡");
         EXPECT_EQ(s.route_status, "正在切换线路…");
       }},
      {"a route switch to a route not in the list",
       [](Inputs& in) {
         Reach(in, Status("connected"));
         // The id is set without an action, so the state is untouched, yet the route status
         // already speaks of a switch. As "z" is not in the list, the name comes from the last
         // status.
         in.state.pending_route_id = "z";
         in.state.cached_routes = {{"香港", "a", true}};
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.route, "东京 01");
         EXPECT_EQ(s.route_status, "正在切换线路…");
       }},
      {"no status at all", [](Inputs& in) { Reach(in, std::nullopt); }, 10s,
       [](const DesktopSnapshot& s) {
         // A backend that answered without a status is still loading, even at 10 s, because the
         // grace period matters only while it is unreachable. The dashes are the snapshot's
         // defaults.
         EXPECT_EQ(s.state, "loading");
         EXPECT_EQ(s.route, "正在读取线路…");
         EXPECT_EQ(s.upload, "—");
         EXPECT_EQ(s.quota, "—");
         EXPECT_FALSE(s.can_cancel);
       }},
      {"used from the allowance less what is left and reserved",
       [](Inputs& in) {
         auto status = Status("offline");
         status.subscription = Account(100, 30);
         // 100 − 30 − 20 gives 50 used, and 100 − 50 leaves 50, not the 30 in the record.
         status.subscription->reserved_bytes = 20;
         Reach(in, status);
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
       [](Inputs& in) {
         auto status = Status("connected");
         status.subscription = Account(100, 30);
         // 100 − 30 − 80 is −10, which is raised to 0, so the whole allowance of 100 counts as
         // remaining.
         status.subscription->reserved_bytes = 80;
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->used, 0);
         EXPECT_EQ(s.subscription->remaining, 100);
       }},
      {"no allowance but bytes used",
       [](Inputs& in) {
         auto status = Status("connected");
         status.subscription = Account(0, 0);
         // The reported 5 is used as it is; 0 − 5 would leave −5, which is raised to 0. The
         // enabled flag is absent and counts as true.
         status.subscription->used_bytes = 5;
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->remaining, 0);
         EXPECT_TRUE(s.subscription->enabled);
       }},
      {"allowance arithmetic that would overflow",
       [](Inputs& in) {
         auto status = Status("connected");
         // INT64_MIN − INT64_MAX is held at INT64_MIN, so used becomes 0. The remaining amount is
         // then INT64_MIN − 0, which is also raised to 0.
         status.subscription = Account(INT64_MIN, INT64_MAX);
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.subscription->used, 0);
         EXPECT_EQ(s.subscription->remaining, 0);
       }},
      {"counters beyond the signed range",
       [](Inputs& in) {
         auto status = Status("connected");
         // The counter is capped at the signed maximum, about 9.22 × 10^18 bytes, hence 9.22 EB in
         // decimal units.
         status.upload_bytes = UINT64_MAX;
         status.download_bytes = 1500000;
         Reach(in, status);
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.upload, "9.22 EB");
         EXPECT_EQ(s.download, "1.5 MB");
       }},
      {"a device problem behind a hidden error line",
       [](Inputs& in) {
         auto status = Status("error");
         status.last_error = "在线设备已达到上限，请先断开其他设备";
         Reach(in, status);
         // Hiding the item empties the error text but not the recovery action, which reads the
         // status and finds "设备" there.
         in.items.error_item = {.title = "错误：x", .hidden = true};
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_EQ(s.error, "");
         EXPECT_EQ(s.recovery_action, "subscription");
       }},
      {"the error line, times and menu items",
       [](Inputs& in) {
         Reach(in, Status("connected"));
         in.items.error_item = {.title = "错误：线路暂时不可用，正在自动重连"};
         in.items.state_item = {.title = "状态：正在加速"};
         in.items.acceleration_item = {.title = "断开加速", .enabled = true};
         in.items.disable_item = {.enabled = true};
         // The moment is 3605 s after launch, so connected time is 3605 − 5 = 3600 s, one hour,
         // and elapsed time is 3605 − 9 = 3596 s.
         in.state.connected_at = kLaunch + 5s;
         in.state.transition_started = kLaunch + 9s;
         in.state.current_rates = {"2 MB/s", "1 KB/s"};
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
       [](Inputs& in) {
         Reach(in, Status("disconnected"));
         // No report exists and nothing is running, so the snapshot asks for attention and offers
         // a new check.
         in.state.network_start_requested = true;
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
       [](Inputs& in) {
         Reach(in, Status("disconnected"));
         in.state.network_start_requested = true;
         // The only difference from the case before is the running check, which turns the request
         // for attention into busy.
         in.state.network_pending = true;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_TRUE(s.network_busy);
         EXPECT_FALSE(s.network_attention);
       }},
      {"the quit flow runs",
       [](Inputs& in) {
         auto status = Status("connected");
         status.desired = true;
         Reach(in, status);
         // The service still wants the connection, which alone would allow cancelling; quitting
         // takes that away.
         in.state.quit_requested = true;
       },
       10s,
       [](const DesktopSnapshot& s) {
         EXPECT_TRUE(s.busy);
         EXPECT_FALSE(s.can_cancel);
       }},
      {"six selected services, a partly selected one and a shared host",
       [](Inputs& in) {
         Reach(in, Status("disconnected"));
         in.state.choices_loaded = true;
         // Nine hosts make seven services: openai.com and chatgpt.com belong together, and the
         // shared host adds none. With chatgpt.com off, their service is not counted as selected,
         // which leaves six. The expected summary starts with Claude although suno.com is first
         // here, so it follows the order of the grouping.
         in.state.choices = {Choice("1", "suno.com", true),
                             Choice("2", "grok.com", true),
                             Choice("3", "claude.ai", true),
                             Choice("4", "openai.com", true),
                             Choice("5", "chatgpt.com", false),
                             Choice("6", "meta.ai", true),
                             Choice("7", "perplexity.ai", true),
                             Choice("8", "example.org", true),
                             Choice("9", "challenges.cloudflare.com", true)};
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
    // Failures inside a check name the case they belong to, since the lambdas' line numbers alone
    // say little about it.
    SCOPED_TRACE(c.name);
    // Fresh inputs for each case keep one case's settings from reaching the next.
    Inputs in;
    c.setup(in);
    c.check(MakeDesktopSnapshot(in.state, in.items, kLaunch + c.after_launch));
  }
}

}  // namespace
}  // namespace tovik::menu
