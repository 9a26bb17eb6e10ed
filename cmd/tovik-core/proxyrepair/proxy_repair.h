// The repair of a manual system proxy that another program has set: the names of the selected
// services go into the bypass list of every network service that carries that proxy, so that their
// connections reach the tunnel, and come out again on request. Every list is edited through the
// bypass editor and its journal; the tools run one after another on the calling thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "cmd/tovik-core/controller/controller.h"
#include "cmd/tovik-core/controller/status.h"
#include "cmd/tovik-core/options.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::core {

inline const base::Error kErrAutoProxyScript{"当前使用自动代理脚本，请查看解决方法"};
inline const base::Error kErrProxyReapplied{"代理软件重新应用了设置，请重新检测或查看解决方法"};

// How long the proxy may take to show every name bypassed, and how often it is read meanwhile.
inline constexpr std::chrono::seconds kBypassSettleLimit{4};
inline constexpr std::chrono::milliseconds kBypassSettleInterval{500};

// Without `restore`: the names of the selected domain items into the bypass list of each service
// that carries the system proxy, then a wait until the proxy keeps them. With `restore`: the
// editor's names out of every journalled service. kErrBypass without system management or a
// journal path.
base::Status RepairSystemProxy(const base::Context& ctx, const Options& cfg, bool restore,
                               const AccelerationLister& items);

// The bypass journal's selections as the status shows them: none for a pending service or one
// without names; nothing when the journal cannot be read.
std::optional<BypassSelections> ProxyBypassSelections(const std::string& journal);

// `platform` with the proxy repair and the bypass selections filled in.
RunPlatform WithProxyRepair(RunPlatform platform);

}  // namespace tovik::core
