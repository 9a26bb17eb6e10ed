/*
 * Picks the account's sentence by ordered tests, so an expired date outranks a spent allowance.
 */
#include "cmd/TovikProxyMenu/models/snapshot.h"

#include "cmd/TovikProxyMenu/l10n/localize.h"

namespace tovik::menu {

std::string DesktopSubscription::Reason(Moment at) const {
  if (expires_at && *expires_at <= at) return L("订阅已到期");
  // A quota of 0 sets no limit.
  if (quota > 0 && used >= quota) return L("流量已用尽");
  if (!enabled) return L("订阅已停用");
  if (active) return L("订阅有效");
  return L("订阅暂不可用");
}

}  // namespace tovik::menu
