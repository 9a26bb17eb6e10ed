/*
 * Pins the defaults of a fresh snapshot and the order in which the account's conditions are
 * tested.
 */
#include "cmd/TovikProxyMenu/models/snapshot.h"

#include <gtest/gtest.h>

#include "cmd/TovikProxyMenu/l10n/language.h"

namespace tovik::menu {
namespace {

using namespace std::chrono_literals;

const Moment kLaunch{std::chrono::seconds(1'800'000'000)};

TEST(DesktopSnapshot, EmptySnapshot) {
  const DesktopSnapshot empty;
  EXPECT_EQ(empty.state, "loading");
  EXPECT_EQ(empty.route, "—");
  EXPECT_EQ(empty.connected_duration, "00:00");
  EXPECT_EQ(empty.recovery_action, "network");
}

TEST(DesktopSubscription, Reason) {
  const Moment now = kLaunch;
  struct Case {
    DesktopSubscription account;
    std::string want;
  };
  // The first row is both expired and used up, and expiry wins at the exact moment. Moving the
  // date one second on lets the allowance speak. With quota 0, 5 used is not exhaustion.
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
