#include "cmd/tovik-core/proxypath/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/tovik-core/dnsserver/dns_server.h"
#include "cmd/tovik-core/flows/tcp_flows.h"
#include "cmd/tovik-core/flows/udp_flows.h"
#include "cmd/tovik-core/proxypath/workers.h"
#include "cmd/tovik-core/routes/resolver.h"
#include "cmd/tovik-core/session/session_state.h"
#include "cmd/tovik-core/statefiles/device_credential.h"
#include "cmd/tovik-core/statefiles/token_file.h"
#include "cmd/tovik-core/system/managed_run.h"
#include "internal/accelchoice/accelchoice.h"
#include "internal/agent/link.h"
#include "internal/agent/tls.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/ip.h"
#include "internal/base/log.h"
#include "internal/clientstack/server.h"
#include "internal/controlclient/client.h"
#include "internal/darwinutun/device.h"
#include "internal/dnsstub/handler.h"
#include "internal/loop/off_loop.h"
#include "internal/loop/task_group.h"
#include "internal/loop/wait.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {
namespace {

using base::Error;
using base::Status;

constexpr auto kInitialConnectLimit = std::chrono::seconds(3);
constexpr auto kCatalogFetchLimit = std::chrono::seconds(8);
constexpr std::size_t kMaxRuleFileBytes = 4 << 20;
// How long the end of a run waits for the resets of the flows it cuts to reach the applications.
constexpr auto kResetGrace = std::chrono::milliseconds(100);
constexpr auto kDrainPoll = std::chrono::milliseconds(1);
// How long the loop keeps running after the teardown, for the tasks that end on their own.
constexpr auto kTaskGrace = std::chrono::seconds(5);

template <class T>
std::unexpected<Error> Failure(const base::Result<T>& result) {
  return std::unexpected(result.error());
}

std::vector<clientstack::IPv4> VirtualPeers() {
  std::vector<clientstack::IPv4> peers;
  for (const base::IPAddr& addr : rules::UsableVirtualIPs()) peers.push_back(addr.Bytes4());
  return peers;
}

// The DNS stub's socket and the address it is bound to, as host:port.
struct DNSListener {
  asio::ip::udp::socket conn;
  std::string address;
};

base::Result<DNSListener> ListenDNS(asio::any_io_executor executor, const std::string& address) {
  auto listen = LoopbackDNS(address);
  if (!listen) return Failure(listen);
  const auto where = base::IPPort::parse(*listen);
  const auto prefix = [&](std::string_view step, const asio::error_code& ec) {
    return Error::Sys(ec.value(), fmt::format("listen udp4 {}: {}", *listen, step));
  };
  asio::ip::udp::socket conn(executor);
  asio::error_code ec;
  conn.open(asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(prefix("socket", ec));
  conn.bind({asio::ip::address_v4(where->addr.V4Value()), where->port}, ec);
  if (ec) return std::unexpected(prefix("bind", ec));
  const asio::ip::udp::endpoint bound = conn.local_endpoint(ec);
  if (ec) return std::unexpected(prefix("getsockname", ec));
  return DNSListener{std::move(conn), base::IPPort{where->addr, bound.port()}.Text()};
}

// The user's choices: those the controller handed in, else those of the choice file, else none.
base::Result<std::shared_ptr<accelchoice::Choices>> OpenChoices(const Options& opts) {
  if (opts.choices || opts.choice_file.empty()) return opts.choices;
  auto opened = accelchoice::Choices::Open(opts.choice_file);
  if (!opened) return std::unexpected(opened.error().Wrap("load accelerator choices"));
  return std::move(*opened);
}

// The catalog of the first rule set: the control API's, fetched with the device credential and
// then cached beside the choice file, else the cached one, else the placeholder (version 1, no
// items). Only a fetched catalog that cannot be cached is an error.
base::Result<controlrecords::AccelerationCatalog> InitialCatalog(const base::Context& ctx,
                                                                 const Options& opts) {
  controlrecords::AccelerationCatalog catalog{.version = 1};
  if (opts.choice_file.empty() || opts.control_api.empty()) return catalog;
  const std::string cache = opts.choice_file + ".catalog";
  if (auto cached = accelchoice::LoadCatalog(cache)) catalog = std::move(*cached);
  auto credential = LoadDeviceCredential(opts.device_credential_file);
  if (!credential) return catalog;
  auto client = controlclient::Client::New(opts.control_api);
  if (!client) return catalog;
  auto [fetch_ctx, release] = base::WithTimeout(ctx, kCatalogFetchLimit);
  auto fetched = client->GetAccelerationCatalog(fetch_ctx, credential->token);
  release();
  if (!fetched) return catalog;
  if (auto saved = accelchoice::SaveCatalog(cache, *fetched); !saved) {
    return std::unexpected(saved.error());
  }
  return std::move(*fetched);
}

// The first rule set: with a choice file, built from the base rules, the catalog and the choices.
// The catalog fetch blocks: run it off the loop.
base::Result<rules::SetPtr> InitialRules(const base::Context& ctx, const Options& opts,
                                         const std::string& rule_bytes,
                                         controlrecords::AccelerationCatalog& catalog) {
  if (opts.choice_file.empty()) return rules::Parse(rule_bytes);
  auto fetched = InitialCatalog(ctx, opts);
  if (!fetched) return std::unexpected(fetched.error());
  catalog = std::move(*fetched);
  return accelchoice::Build(rule_bytes, catalog, opts.choices.get(), 1);
}

using Connected = base::Result<std::shared_ptr<agent::Link>>;

// The initial connection, given up when `ctx` ends first (nothing then): the relay's handshake
// messages heed only their own deadlines, and an abandoned attempt closes the link it may get.
asio::awaitable<std::optional<Connected>> ConnectUnlessCanceled(const base::Context& ctx,
                                                                agent::Config config) {
  struct Attempt {
    std::optional<Connected> result;
    bool abandoned = false;
    loop::Notifier done;
  };
  auto attempt = std::make_shared<Attempt>();
  auto [connect_ctx, stop_connect] = base::WithTimeout(ctx, kInitialConnectLimit);
  asio::co_spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<Attempt> attempt, base::Context ctx, base::CancelFn stop,
         agent::Config config) -> asio::awaitable<void> {
        Connected link = co_await agent::Connect(ctx, std::move(config));
        stop();
        if (attempt->abandoned) {
          if (link) (void)(*link)->Close();
          co_return;
        }
        attempt->result = std::move(link);
        attempt->done.Notify();
      }(attempt, connect_ctx, stop_connect, std::move(config)),
      asio::detached);
  while (!attempt->result && !ctx.Done()) co_await loop::Wait(attempt->done, std::nullopt, &ctx);
  if (!attempt->result) attempt->abandoned = true;
  co_return std::move(attempt->result);
}

// Starts `task` on the loop; `done` is fired when it has ended.
void Start(asio::any_io_executor executor, asio::awaitable<void> task,
           std::shared_ptr<loop::Signal> done = nullptr) {
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) {
    if (done) done->Fire();
  });
}

// Runs a task whose result the run hears of through the error queue.
asio::awaitable<void> Reporting(const base::Context& ctx, std::shared_ptr<ErrorQueue> errors,
                                asio::awaitable<Status> task) {
  Status result = co_await std::move(task);
  co_await Report(ctx, *errors, std::move(result));
}

// What exists of one run, released in reverse order of creation by `teardown`.
struct RunState {
  virtualip::MapPtr mappings;
  std::optional<asio::ip::udp::socket> conn;
  std::string dns_address;
  std::shared_ptr<agent::Link> link;
  std::shared_ptr<clientstack::Server> server;
  std::shared_ptr<darwinutun::Device> device;
  // The tasks hold references to these, so they live as long as the run, not the bring-up.
  base::Context bridge_ctx;
  std::optional<base::CancelFn> cancel_bridge;
  std::shared_ptr<dnsstub::Handler> handler;
  std::shared_ptr<ErrorQueue> errors = std::make_shared<ErrorQueue>();
  std::shared_ptr<SessionState> sessions;
  loop::TaskGroup tcp_flows;
  // The tunnel tasks outlive the run's context a little, so that the resets of the flows it cuts
  // still reach the applications.
  base::Context tunnel_ctx;
  std::optional<base::CancelFn> cancel_tunnel;
  std::vector<std::shared_ptr<loop::Signal>> tunnel_tasks;
  // With -manage-system: the managed network and what runs beside it, and the hook told of its
  // runtime policy.
  std::shared_ptr<ManagedRun> system;
  std::function<void(RuntimePolicy*)> policy_ready;

  // Ends every open flow, which resets its local connection, and lets the tunnel writer pass the
  // resets on before it stops.
  asio::awaitable<void> CutFlows() {
    if (cancel_bridge) (*cancel_bridge)();
    if (!server) co_return;
    const auto deadline = std::chrono::steady_clock::now() + kResetGrace;
    while ((tcp_flows.Running() > 0 || server->OutboundQueued() > 0) &&
           std::chrono::steady_clock::now() < deadline) {
      co_await loop::SleepFor(base::Context::Background(), kDrainPoll);
    }
  }

  // The system routes, resolver files and guard go while the utun still exists.
  asio::awaitable<Status> CloseSystem(asio::any_io_executor blocking) {
    if (!system) co_return Status{};
    if (policy_ready && system->Policy()) policy_ready(nullptr);
    if (cancel_bridge) (*cancel_bridge)();
    auto close = [system = system] { return system->Close(); };
    co_return co_await loop::OffLoop(blocking, std::move(close));
  }

  asio::awaitable<void> Teardown() {
    co_await CutFlows();
    if (cancel_tunnel) (*cancel_tunnel)();
    for (const auto& ended : tunnel_tasks) co_await ended->Wait(base::Context::Background());
    if (device) (void)device->Close();
    if (server) server->Close();
    if (link) (void)link->Close();
    if (conn) {
      asio::error_code ignored;
      conn->close(ignored);
    }
    if (mappings) (void)mappings->Close();
  }
};

// Where the run's blocking work goes: lease writes, and the control API (the first catalog, the
// route lookups of route mode) apart, so that a slow control API never holds up a DNS answer.
struct BlockingExecutors {
  asio::any_io_executor leases;
  asio::any_io_executor routes;
};

// The managed network with its runtime policy, once the worker tasks run; the teardown closes it
// from the moment the record exists.
asio::awaitable<Status> StartSystem(const Options& opts, RunState& state,
                                    asio::any_io_executor blocking, ManagedRun::Inputs inputs) {
  state.system = std::make_shared<ManagedRun>(opts);
  auto start = [system = state.system, inputs = std::move(inputs)]() mutable {
    return system->Start(std::move(inputs));
  };
  auto started = co_await loop::OffLoop(blocking, std::move(start));
  if (!started) co_return started;
  if (opts.policy_ready && state.system->Policy()) {
    state.policy_ready = opts.policy_ready;
    opts.policy_ready(state.system->Policy());
  }
  base::LogLine(state.system->ActiveLine());
  if (opts.observe) opts.observe("system-active", state.device->Name());
  co_return Status{};
}

asio::awaitable<Status> BringUpAndWait(const base::Context& ctx, Options opts, RunState& state,
                                       BlockingExecutors blocking) {
  auto executor = co_await asio::this_coro::executor;
  if (opts.rules.empty() || opts.ledger.empty()) {
    co_return std::unexpected(Error("-rules and -mapping-ledger are required"));
  }
  auto choices = OpenChoices(opts);
  if (!choices) co_return Failure(choices);
  opts.choices = *choices;
  const char* environment = std::getenv(kTokenEnvironment);
  auto token = ClientToken(opts.token_file,
                           environment ? std::optional<std::string>(environment) : std::nullopt,
                           opts.device_credential_file);
  if (!token) co_return Failure(token);
  auto rule_bytes = base::ReadRegularFile(opts.rules, kMaxRuleFileBytes);
  if (!rule_bytes) co_return Failure(rule_bytes);
  controlrecords::AccelerationCatalog catalog{.version = 1};
  auto build_rules = [&ctx, &opts, &rule_bytes, &catalog] {
    return InitialRules(ctx, opts, *rule_bytes, catalog);
  };
  auto initial_set = co_await loop::OffLoop(blocking.routes, std::move(build_rules));
  if (!initial_set) co_return Failure(initial_set);
  auto made = rules::Manager::NewManager(*initial_set);
  if (!made) co_return Failure(made);
  std::shared_ptr<rules::Manager> manager = std::move(*made);
  const rules::SetPtr set = manager->Current();
  if (opts.manage_system) {
    auto check = [&ctx, &opts, &set] {
      return CheckBootstrap(ctx, opts, set->ProxyIPv4Prefixes());
    };
    auto checked = co_await loop::OffLoop(blocking.routes, std::move(check));
    if (!checked) co_return checked;
  }

  auto mappings = virtualip::OpenLedger(set, opts.ledger);
  if (!mappings) co_return Failure(mappings);
  state.mappings = *mappings;
  accelchoice::IPv6Guards guards;
  if (opts.manage_system) {
    auto gather = [&ctx, &opts, &set, &state] {
      return StartGuards(ctx, opts, *set, *state.mappings);
    };
    auto gathered = co_await loop::OffLoop(blocking.routes, std::move(gather));
    if (!gathered) co_return Failure(gathered);
    guards = std::move(*gathered);
  }
  auto handler = dnsstub::NewHandlerWithMap(manager, opts.dns_upstream, state.mappings);
  if (!handler) co_return Failure(handler);
  state.handler = std::move(*handler);
  state.handler->lease_executor = blocking.leases;
  AllowFunc allow;  // every PROXY rule counts without a choice file
  if (opts.choices) {
    allow = [choices = opts.choices](std::string_view rule_id) {
      return choices->Enabled(rule_id);
    };
  }
  state.handler->allow_proxy = allow;
  auto listener = ListenDNS(executor, opts.dns_listen);
  if (!listener) co_return Failure(listener);
  state.conn.emplace(std::move(listener->conn));
  state.dns_address = std::move(listener->address);
  if (ctx.Done()) co_return Status{};

  auto roots = agent::LoadRootCAs(opts.ca);
  if (!roots) co_return Failure(roots);
  agent::Config link_cfg{
      .relay_addr = opts.relay,
      .server_name = opts.server_name,
      .tls_config = std::make_shared<agent::TLSConfig>(agent::TLSConfig{.roots = *roots}),
      .device_id = opts.device_id,
      .node_id = opts.node_id,
      .route_id = opts.route_id,
      .token = *token,
  };
  if (opts.route_id.empty() && (!opts.sessions || !opts.sessions->IsPaused())) {
    auto link = co_await ConnectUnlessCanceled(ctx, link_cfg);
    if (!link) co_return Status{};
    if (*link) {
      state.link = **link;
    } else if (!opts.manage_system || !RetryableConnectFailure(link->error()) || ctx.Done()) {
      co_return std::unexpected(link->error().Wrap("connect to Relay and Exit"));
    } else {
      // A managed run protects the system even while the relay is away; the supervisor connects.
      base::Logf("SESSION_OFFLINE initial connection failed: {}", link->error());
      if (opts.observe) opts.observe("offline", link->error().Text());
    }
  }

  auto server =
      clientstack::Server::NewPorts(executor, VirtualPeers(), opts.tcp_ports, opts.udp_ports);
  if (!server) co_return Failure(server);
  state.server = std::move(*server);
  auto device = darwinutun::Device::Open(executor);
  if (!device) co_return Failure(device);
  state.device = std::move(*device);
  if (ctx.Done()) co_return Status{};

  auto [bridge_ctx, cancel_bridge] = base::WithCancel(ctx);
  state.bridge_ctx = bridge_ctx;
  state.cancel_bridge = cancel_bridge;
  // The stack itself is closed by the teardown, once the resets of the cut flows are out.
  Start(executor, [](base::Context bridge_ctx, RunState& state) -> asio::awaitable<void> {
    co_await loop::Signal().Wait(bridge_ctx);
    asio::error_code ignored;
    if (state.conn) state.conn->close(ignored);
  }(bridge_ctx, state));
  auto [tunnel_ctx, cancel_tunnel] = base::WithCancel(base::Context::Background());
  state.tunnel_ctx = tunnel_ctx;
  state.cancel_tunnel = cancel_tunnel;

  state.sessions = opts.sessions ? opts.sessions
                                 : std::make_shared<SessionState>(opts.route_id, false, opts.stats);
  const std::shared_ptr<SessionState>& sessions = state.sessions;
  RouteResolver resolver;
  if (!opts.route_id.empty()) {
    resolver = RunOffLoop(
        std::make_shared<const RouteConfigResolver>(controlclient::Client::New(opts.control_api),
                                                    opts, sessions, set->ProxyIPv4Prefixes()),
        blocking.routes);
  }
  sessions->Set(state.link);

  for (int i = 0; i < 2; ++i) state.tunnel_tasks.push_back(std::make_shared<loop::Signal>());
  const base::Context& tasks_ctx = state.bridge_ctx;
  const std::shared_ptr<ErrorQueue>& errors = state.errors;
  Start(
      executor,
      TunnelInbound(state.tunnel_ctx, *state.device, *state.server, state.mappings, allow, *errors),
      state.tunnel_tasks[0]);
  Start(executor, TunnelOutbound(state.tunnel_ctx, *state.server, *state.device, *errors),
        state.tunnel_tasks[1]);
  Start(executor, Reporting(tasks_ctx, errors, ServeDNS(tasks_ctx, *state.conn, *state.handler)));
  auto ids = std::make_shared<FlowIDs>(0);
  Start(executor, Reporting(tasks_ctx, errors,
                            ServeTCP(tasks_ctx, *state.server, sessions, state.mappings, ids, allow,
                                     state.tcp_flows)));
  Start(executor,
        Reporting(tasks_ctx, errors,
                  ServeUDP(tasks_ctx, *state.server, sessions, state.mappings, ids, allow)));
  if (opts.manage_system) {
    ManagedRun::Inputs inputs{.interface = state.device->Name(),
                              .dns_listen = state.dns_address,
                              .manager = manager,
                              .mappings = state.mappings,
                              .rule_bytes = *rule_bytes,
                              .catalog = std::move(catalog),
                              .guards = std::move(guards),
                              .bridge_ctx = state.bridge_ctx};
    auto started = co_await StartSystem(opts, state, blocking.routes, std::move(inputs));
    if (!started) co_return started;
  }
  if (opts.observe) sessions->SetOnChange(opts.observe);
  Start(executor,
        Reporting(tasks_ctx, errors, sessions->Run(tasks_ctx, link_cfg, state.link, resolver)));

  const std::string ready = fmt::format(
      "READY interface={} pid={} tcp={} udp={} dns={} rules={}\n", state.device->Name(), ::getpid(),
      base::List(opts.tcp_ports), base::List(opts.udp_ports), state.dns_address, set->Version());
  (void)!::write(STDOUT_FILENO, ready.data(), ready.size());
  if (opts.observe) opts.observe("ready", state.device->Name());

  std::optional<Error> first = co_await errors->Take(ctx);
  if (first) co_return std::unexpected(*first);
  co_return Status{};
}

// The run's result with the failure of its managed network's close after it.
Status JoinedFailure(Status result, const Error& closed) {
  if (result) return std::unexpected(closed);
  return std::unexpected(Error::Join({result.error(), closed}));
}

}  // namespace

Status RunProxyPath(const base::Context& ctx, Options opts) {
  asio::io_context loop;
  asio::thread_pool leases(1);
  asio::thread_pool routes(1);
  RunState state;
  std::optional<Status> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        Status outcome = co_await BringUpAndWait(ctx, std::move(opts), state,
                                                 {leases.get_executor(), routes.get_executor()});
        Status closed = co_await state.CloseSystem(routes.get_executor());
        if (!closed) outcome = JoinedFailure(std::move(outcome), closed.error());
        co_await state.Teardown();
        result = std::move(outcome);
      },
      [&](std::exception_ptr failed) {
        if (failed) result = std::unexpected(Error("proxy path: unexpected exception"));
      });
  while (!result) loop.run_one();
  loop.run_for(kTaskGrace);
  leases.join();
  routes.join();
  return std::move(*result);
}

}  // namespace tovik::core
