// The bypass names of the proxy application's configuration, shared by the service and the
// command-line tool so that both turn one selection into the same names.
#pragma once

#include <string>
#include <vector>

#include "internal/accelchoice/accelchoice.h"
#include "internal/base/error.h"

namespace tovik::clashcompat {

inline const base::Error kErrUnsafe{"Clash 配置文件权限或格式不受支持，请使用官方教程配置"};
inline const base::Error kErrEmpty{"没有已选中的域名加速地址，请先检查加速地址列表"};

inline constexpr std::size_t kMaxBypassNames = 256;

// The names of the enabled and selected domain items, sorted by byte order and each once: a
// DOMAIN item gives its canonical name, a DOMAIN-SUFFIX item that name and "*." before it.
// IP-CIDR items give none. kErrUnsafe for an item of another type or with a name that is not a
// domain, or for more than 256 names; kErrEmpty when no name results.
base::Result<std::vector<std::string>> Domains(const std::vector<accelchoice::SelectedItem>& items);

}  // namespace tovik::clashcompat
