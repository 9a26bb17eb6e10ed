/*
 * Turns the run's base agent configuration into one for the route selected in the session state.
 * ResolveConfig edits a copy in a fixed order: credential, route record, bootstrap address check,
 * TLS roots, then the observer, and the first failure ends the attempt. Nothing it reads is kept
 * between calls, so a later call sees a changed file or selection. RunOffLoop wraps this blocking
 * work in an awaitable that runs on another executor.
 */
#include "cmd/tovik-core/routes/resolver.h"

#include <cerrno>
#include <utility>

#include "cmd/tovik-core/policy/bootstrap.h"
#include "cmd/tovik-core/statefiles/device_credential.h"
#include "internal/agent/tls.h"
#include "internal/loop/off_loop.h"
#include "internal/quic/tls.h"

namespace tovik::core {
namespace {

// The base TLS settings with the route's certificates as the only roots, or the base settings
// themselves when the route names none.
base::Result<std::shared_ptr<const agent::TLSConfig>> RouteTLS(
    const controlrecords::Route& route, std::shared_ptr<const agent::TLSConfig> base_tls) {
  auto blocks = controlclient::RelayRoots(route);
  if (!blocks) return std::unexpected(blocks.error());
  if (!*blocks) return base_tls;
  auto roots = std::make_shared<quic::RootPool>();
  for (const std::string& block : **blocks) roots->AddPem(block);
  // The base settings are shared and const, so the roots are replaced on a copy; a null `base_tls`
  // starts from default settings.
  auto tls = std::make_shared<agent::TLSConfig>(base_tls ? *base_tls : agent::TLSConfig{});
  tls->roots = std::move(roots);
  return tls;
}

}  // namespace

RouteConfigResolver::RouteConfigResolver(base::Result<controlclient::Client> client,
                                         const Options& opts,
                                         std::shared_ptr<const SessionState> sessions,
                                         std::vector<base::IPPrefix> proxy_routes)
    : client_(std::move(client)),
      deviceCredentialFile_(opts.device_credential_file),
      dnsUpstream_(opts.dns_upstream),
      observeRoute_(opts.observe_route),
      sessions_(std::move(sessions)),
      proxyRoutes_(std::move(proxy_routes)) {}

base::Status RouteConfigResolver::UseCredential(agent::Config& config) const {
  // With no file configured, the device ID and token of the base configuration stay in place.
  if (deviceCredentialFile_.empty()) return {};
  auto credential = LoadDeviceCredential(deviceCredentialFile_);
  if (!credential) {
    // Only ENOENT becomes the fixed sentence; other load errors keep their own text behind a
    // prefix.
    if (credential.error().SysCode() == ENOENT) {
      return std::unexpected(base::Error(std::string(kNoMachineAccount)));
    }
    return std::unexpected(credential.error().Wrap("load device credential"));
  }
  config.device_id = std::move(credential->device_id);
  config.token = std::move(credential->token);
  return {};
}

base::Result<agent::Config> RouteConfigResolver::ResolveConfig(
    const base::Context& ctx, const agent::Config& base_config) const {
  if (!client_) return std::unexpected(client_.error());
  agent::Config config = base_config;
  if (auto used = UseCredential(config); !used) return std::unexpected(used.error());
  // The selection is read once, so the look-up and the returned `route_id` agree even if another
  // route is selected meanwhile.
  config.route_id = sessions_->SelectedRouteID();
  auto route = client_->RouteByID(ctx, config.route_id);
  if (!route) return std::unexpected(route.error());
  if (auto checked =
          ValidateBootstrapRoutes(ctx, proxyRoutes_, RouteModeEndpoints(*route, dnsUpstream_));
      !checked) {
    return std::unexpected(checked.error());
  }
  auto tls = RouteTLS(*route, base_config.tls_config);
  if (!tls) return std::unexpected(tls.error());
  // This comes after the last step that can fail, so a rejected route is not announced.
  if (observeRoute_) observeRoute_(*route);
  config.relay_addr = route->relay_address;
  config.server_name.clear();
  config.tls_config = std::move(*tls);
  return config;
}

RouteResolver RunOffLoop(std::shared_ptr<const RouteConfigResolver> resolver,
                         asio::any_io_executor blocking) {
  return [resolver = std::move(resolver), blocking](
             const base::Context& ctx,
             const agent::Config& base_config) -> asio::awaitable<base::Result<agent::Config>> {
    // The work runs on another executor, so it holds copies of `ctx` and `base_config`, not the
    // caller's references. The outer closure must outlive the coroutine, whose body still reads
    // the closure's captures.
    auto resolve = [resolver, ctx, base_config] {
      return resolver->ResolveConfig(ctx, base_config);
    };
    co_return co_await loop::OffLoop(blocking, std::move(resolve));
  };
}

}  // namespace tovik::core
