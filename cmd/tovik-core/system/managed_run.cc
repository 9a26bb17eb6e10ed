/*
 * Brings up the managed network of one run and keeps it in step with the rules. CheckBootstrap and
 * StartGuards do the work before a ManagedRun starts: the first compares the routes with the
 * endpoints, the second yields the guards passed in through Inputs. Start then configures the
 * network, settles the first policy and launches background threads, which share managed_ and
 * policy_ with the object and run until bridge_ctx ends. Close undoes the network first and joins
 * those threads afterwards.
 */
#include "cmd/tovik-core/system/managed_run.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include "cmd/tovik-core/policy/bootstrap.h"
#include "cmd/tovik-core/policy/ipv6_guards.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/controlclient/client.h"

namespace tovik::core {
namespace {

// The text comes from libcurl's allocator, so it is copied into a string and released with
// curl_free here. A part that the URL lacks gives nullopt, just like any other error.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
  std::string copy(text);
  curl_free(text);
  return copy;
}

}  // namespace

std::optional<std::string> ControlAPIEndpoint(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl neither guesses nor adds a scheme, so a bare "api.example" is refused
  // rather than read as a host.
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  auto host = UrlPart(parsed.get(), CURLUPART_HOST);
  auto port = UrlPart(parsed.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) return std::nullopt;
  return *host + ":" + *port;
}

std::vector<std::string> StartEndpoints(const Options& opts) {
  std::vector<std::string> endpoints{opts.dns_upstream};
  if (opts.route_id.empty()) {
    endpoints.push_back(opts.relay);
  } else if (auto control_api = ControlAPIEndpoint(opts.control_api)) {
    // A control API URL without a usable endpoint adds nothing, which leaves the list at one
    // entry. CheckBootstrap reads that size as "no control API to ask".
    endpoints.push_back(*control_api);
  }
  return endpoints;
}

base::Status CheckBootstrap(const base::Context& ctx, const Options& opts,
                            const std::vector<base::IPPrefix>& routes) {
  std::vector<std::string> endpoints = StartEndpoints(opts);
  // The relays are known only to the control API in route mode, so they are fetched before the
  // check. If the client cannot be made or the listing fails, the check goes on with the endpoints
  // gathered so far.
  if (!opts.route_id.empty() && endpoints.size() > 1) {
    if (auto client = controlclient::Client::New(opts.control_api)) {
      auto [limited, release] = base::WithTimeout(ctx, kControlAPILimit);
      auto listed = client->Routes(limited);
      release();
      if (listed) {
        for (const controlrecords::Route& route : *listed) {
          endpoints.push_back(route.relay_address);
        }
      }
    }
  }
  return ValidateBootstrapRoutes(ctx, routes, endpoints);
}

base::Result<accelchoice::IPv6Guards> StartGuards(const base::Context& ctx, const Options& opts,
                                                  const rules::Set& set,
                                                  const virtualip::Map& mappings) {
  auto fresh = FreshManagedStart(opts.system_state);
  if (!fresh) return std::unexpected(fresh.error());
  const std::string cache = opts.choice_file + ".ipv6";
  // A start that is not fresh never runs discovery: it takes the cached guards, or none. The
  // choice file is tested first because the cache name is built from it, and an empty one would
  // leave just ".ipv6".
  if (!*fresh) {
    if (opts.choice_file.empty()) return accelchoice::IPv6Guards{};
    return accelchoice::LoadIPv6Guards(cache).value_or(accelchoice::IPv6Guards{});
  }
  auto guards =
      DiscoverGuards(ctx, SelectedProxyNames(set, mappings, opts.choices.get()), opts.dns_upstream);
  // Returns a failed discovery as it is, and also guards that have no choice file to be cached
  // beside. Past this point a failed save fails the start.
  if (!guards || opts.choice_file.empty()) return guards;
  if (auto saved = accelchoice::SaveIPv6Guards(cache, *guards); !saved) {
    return std::unexpected(saved.error());
  }
  return guards;
}

base::Status ManagedRun::Start(Inputs inputs) {
  const rules::SetPtr set = inputs.manager->Current();
  auto made = darwinnet::Managed::New(inputs.interface, inputs.dns_listen, set->ProtectedDNSZones(),
                                      system_);
  if (!made) return std::unexpected(made.error());
  std::shared_ptr<darwinnet::Managed> managed = std::move(*made);
  managed->SetStatePath(opts_.system_state);
  // All three setters run while the list is built, before the loop looks at the first result; the
  // loop then returns the earliest failure.
  for (auto step : {managed->SetBlockedIPs(set->BlockedIPPrefixes()),
                    managed->SetKnownIPv6(inputs.guards.Prefixes()),
                    managed->SetProxyRoutes(set->ProxyIPv4Prefixes())}) {
    if (!step) return step;
  }
  // Stored only once configured, but before it starts: if a setter fails, Close finds no network
  // and returns success, while a failure in Start or FirstPolicy leaves one for Close to undo.
  managed_ = std::move(managed);
  if (auto started = managed_->Start(); !started) return started;
  if (auto first = FirstPolicy(*set, inputs.guards); !first) return first;
  // Built before StartPolicy, which may move the guards, catalog and rule bytes out of inputs. The
  // address count is the network's own, so it also covers guards kept from a journal.
  active_line_ =
      fmt::format("SYSTEM_ACTIVE interface={} domains={} known_ipv6={}", managed_->Interface(),
                  base::List(set->ProtectedDNSZones()), managed_->KnownIPv6().size());
  StartPolicy(inputs);
  tasks_.emplace_back([this, ctx = inputs.bridge_ctx] { Reconcile(ctx); });
  return {};
}

// An adopted journal may hold another policy; an empty guard list keeps the journal's guards.
base::Status ManagedRun::FirstPolicy(const rules::Set& set, const accelchoice::IPv6Guards& guards) {
  const std::vector<base::IPPrefix> known = guards.Prefixes();
  // Nothing is replaced when the policy matches and the guards either match or are empty. With an
  // equal policy but a non-empty, different guard list, the whole policy is replaced.
  if (SamePolicy(set, *managed_) && (known.empty() || known == managed_->KnownIPv6())) return {};
  return managed_->ReplacePolicy(set.ProtectedDNSZones(), set.BlockedIPPrefixes(), known,
                                 set.ProxyIPv4Prefixes(), [] { return base::Status{}; });
}

void ManagedRun::StartPolicy(Inputs& inputs) {
  // Without a choice file policy_ stays null, so Policy() returns null and no catalog poll starts.
  if (opts_.choice_file.empty()) return;
  policy_ = std::make_unique<RuntimePolicy>(RuntimePolicy::Parts{
      .base = std::move(inputs.rule_bytes),
      .catalog = std::move(inputs.catalog),
      .choices = opts_.choices,
      .manager = inputs.manager,
      .mappings = inputs.mappings,
      .managed = managed_,
      .version = inputs.manager->Current()->Version(),
      .cache_path = opts_.choice_file + ".catalog",
      .ipv6_path = opts_.choice_file + ".ipv6",
      .guards = std::move(inputs.guards),
      .dns_upstream = opts_.dns_upstream,
      .endpoints = StartEndpoints(opts_),
      .control_api = opts_.control_api,
  });
  if (opts_.control_api.empty() || opts_.device_credential_file.empty()) return;
  // The thread holds a raw pointer into policy_, so it must be joined before policy_ goes away;
  // the destructor does so before any member is destroyed. Context and options are copied because
  // inputs ends with Start.
  tasks_.emplace_back([policy = policy_.get(), ctx = inputs.bridge_ctx, opts = opts_] {
    policy->Poll(ctx, opts.control_api, opts.device_credential_file);
  });
}

void ManagedRun::Reconcile(const base::Context& ctx) {
  while (ctx.WaitFor(kReconcileInterval)) {
    auto repaired = managed_->Reconcile();
    // A failed repair is only logged, and the next round, 5 s later, tries again. Errors that show
    // up once the context has ended are left out of the log.
    if (!repaired && !ctx.Done()) base::Logf("SYSTEM_ROUTE_RETRY error={}", repaired.error());
  }
}

base::Status ManagedRun::Close() {
  // The status is kept while the threads are joined. The reconcile loop stops only when its
  // context ends, so without that the join below would not return.
  base::Status closed = managed_ ? managed_->Close() : base::Status{};
  JoinTasks();
  return closed;
}

void ManagedRun::JoinTasks() {
  for (std::thread& task : tasks_) {
    // Close and the destructor both come through here; joining and then clearing makes the second
    // pass a no-op. Destroying a thread that is still joinable would terminate the process.
    if (task.joinable()) task.join();
  }
  tasks_.clear();
}

}  // namespace tovik::core
