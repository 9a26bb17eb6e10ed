// The bypass names of the proxy application's configuration, shared by the service and the
// command-line tool so that both turn one selection into the same names, and the fixed user
// sentences that every part of the application's bypass editor fails with.
#pragma once

#include <string>
#include <vector>

#include "internal/accelchoice/accelchoice.h"
#include "internal/base/error.h"

namespace tovik::clashcompat {

// The application is still running.
inline const base::Error kErrRunning{"请先从 Clash 菜单完全退出，再重试"};
// The settings file or its directory does not exist.
inline const base::Error kErrMissing{"未找到当前用户的 Clash Verge Rev 配置"};
// A file, format, size or ownership check failed.
inline const base::Error kErrUnsafe{"Clash 配置文件权限或格式不受支持，请使用官方教程配置"};
// The application publishes a proxy auto-configuration script.
inline const base::Error kErrPAC{"当前 Clash 使用 PAC 模式，请按照官方教程配置"};
// There is no domain to bypass.
inline const base::Error kErrEmpty{"没有已选中的域名加速地址，请先检查加速地址列表"};
// The file changed under the editor, its bypass is no longer what the editor wrote, or another
// editor holds the lock.
inline const base::Error kErrChanged{"Clash 绕过配置已被修改，已保留现有设置，请使用官方教程配置"};
// There is no backup to restore.
inline const base::Error kErrNoBackup{"没有可恢复的 Tovik 绕过配置备份"};
// An edit by the root user.
inline const base::Error kErrRoot{"请以当前桌面用户操作，不要使用 sudo"};
// Whether the application has quit cannot be established.
inline const base::Error kErrProcess{"无法确认 Clash 是否已退出，请稍后重试"};

inline constexpr std::size_t kMaxBypassNames = 256;

// The names of the enabled and selected domain items, sorted by byte order and each once: a
// DOMAIN item gives its canonical name, a DOMAIN-SUFFIX item that name and "*." before it.
// IP-CIDR items give none. kErrUnsafe for an item of another type or with a name that is not a
// domain, or for more than 256 names; kErrEmpty when no name results.
base::Result<std::vector<std::string>> Domains(const std::vector<accelchoice::SelectedItem>& items);

}  // namespace tovik::clashcompat
