// Whether the system proxy is the proxy application's own: by the system-proxy preference saved in
// its settings, or by the listening ports its running core reports through its local controller.
// The controller's secret is read from the user's files at each call, sent only to a loopback or
// trusted local-socket controller and never kept or written into an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tovik::clashcompat {

inline const base::Error kErrRuntimeUnavailable{"local Clash API unavailable"};
inline const base::Error kErrProxyStateUnavailable{"local proxy state unavailable"};

inline constexpr std::size_t kMaxRuntimeConfig = 1 << 20;
inline constexpr std::size_t kMaxSecret = 4096;

// "127.0.0.1", "::1" or "localhost": how a local proxy's host is written.
bool IsLoopbackHost(std::string_view host);
// The decimal port from 1 to 65535 that `text` is; nothing for any other text.
std::optional<int> ParsePort(std::string_view text);

// The core's listening ports, 0 where it reports none.
struct Runtime {
  std::int64_t port = 0;
  std::int64_t socks_port = 0;
  std::int64_t mixed_port = 0;

  // Whether every host and port pair (two lists of the same length, not empty) is a loopback host
  // with one of these ports.
  bool MatchesProxy(const std::vector<std::string>& hosts,
                    const std::vector<std::string>& ports) const;
  friend bool operator==(const Runtime&, const Runtime&) = default;
};

// The ports from the controller named by "clash-verge.yaml", else by "config.yaml", beside
// `config_path` (the settings file); kErrRuntimeUnavailable when neither gives them.
base::Result<Runtime> ReadRuntimePath(const base::Context& ctx, const std::string& config_path);

// GET /configs from the controller at a loopback "host:port": kErrUnsafe for any other address, a
// secret that cannot go in a header, or an answer that is too long or no ports record;
// kErrProxyStateUnavailable for a failed request or a status other than 200.
base::Result<Runtime> RuntimeAt(const base::Context& ctx, const std::string& address,
                                const std::string& secret);

// The same over the controller's Unix socket at the absolute, clean `path`, whose peer must be
// root or this user (kErrUnsafe otherwise).
base::Result<Runtime> RuntimeUnix(const base::Context& ctx, const std::string& path,
                                  const std::string& secret);

// Whether the system-proxy preference saved in the settings file `config_path` describes the
// proxy of `hosts` and `ports`; the settings' read errors, kErrUnsafe for a preference that does
// not decode or names no usable port.
base::Result<bool> SavedProxyMatches(const std::string& config_path,
                                     const std::vector<std::string>& hosts,
                                     const std::vector<std::string>& ports);

}  // namespace tovik::clashcompat
