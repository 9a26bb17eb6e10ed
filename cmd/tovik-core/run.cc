/*
 * Runs one proxy path from start to finish on an event loop owned by the calling thread. Bring-up
 * parses the rules, opens the ledger and the DNS socket, may connect to the relay, then opens the
 * client stack and the utun device, storing each in a shared run state as soon as it exists.
 * Long-lived tasks then carry packets, DNS, TCP, UDP and the relay session, and their outcomes
 * meet in one error queue. The first entry taken from it, or the end of the context, leads to
 * teardown, which also handles a bring-up that stopped halfway.
 */
#include "cmd/tovik-core/run.h"

#include <fmt/format.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "cmd/tovik-core/dns_server.h"
#include "cmd/tovik-core/session_state.h"
#include "cmd/tovik-core/tcp_flows.h"
#include "cmd/tovik-core/token_file.h"
#include "cmd/tovik-core/udp_flows.h"
#include "cmd/tovik-core/workers.h"
#include "internal/agent/link.h"
#include "internal/agent/tls.h"
#include "internal/agent/wait.h"
#include "internal/base/format.h"
#include "internal/base/ip.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/clientstack/server.h"
#include "internal/darwinutun/device.h"
#include "internal/dnsstub/handler.h"
#include "internal/rules/rules.h"
#include "internal/virtualip/virtualip.h"

namespace tovik::core {
namespace {

using base::Error;
using base::Status;

constexpr auto kInitialConnectLimit = std::chrono::seconds(3);
// How long the loop keeps running after the teardown, for the tasks that end on their own.
constexpr auto kTaskGrace = std::chrono::seconds(5);

// Carries the error of a result of one type into a function that returns another, since the two
// result types do not convert by themselves.
template <class T>
std::unexpected<Error> failure(const base::Result<T>& result) {
  return std::unexpected(result.error());
}

// The rule file of `set`, keys in their file order, `virtual_ip` only when set.
std::string ruleFileText(const rules::Set& set) {
  base::json::Writer out;
  out.begin_object().field("schema_version", 1).field("version", set.Version()).key("rules");
  out.begin_array();
  for (const rules::Rule& rule : set.Rules()) {
    out.begin_object()
        .field("id", rule.id)
        .field("type", rule.type)
        .field("value", rule.value)
        .field("action", rule.action)
        .field_if_not_empty("virtual_ip", rule.virtual_ip)
        .end_object();
  }
  // The closing action is written as DIRECT whatever the set holds.
  out.end_array().field("final", rules::ActionDirect).end_object();
  return out.take();
}

std::vector<clientstack::IPv4> virtualPeers() {
  std::vector<clientstack::IPv4> peers;
  for (const base::IPAddr& addr : rules::UsableVirtualIPs()) peers.push_back(addr.bytes4());
  return peers;
}

base::Result<asio::ip::udp::socket> listenDNS(asio::any_io_executor executor,
                                              const std::string& address) {
  auto listen = loopbackDNS(address);
  if (!listen) return failure(listen);
  const auto where = base::IPPort::parse(*listen);
  const auto prefix = [&](std::string_view step, const asio::error_code& ec) {
    return Error::sys(ec.value(), fmt::format("listen udp4 {}: {}", *listen, step));
  };
  asio::ip::udp::socket conn(executor);
  asio::error_code ec;
  conn.open(asio::ip::udp::v4(), ec);
  if (ec) return std::unexpected(prefix("socket", ec));
  conn.bind({asio::ip::address_v4(where->addr.v4_value()), where->port}, ec);
  // On this return the destructor of `conn` closes the socket opened above.
  if (ec) return std::unexpected(prefix("bind", ec));
  return conn;
}

// Starts `task` on the loop; `done` is fired when it has ended.
void start(asio::any_io_executor executor, asio::awaitable<void> task,
           std::shared_ptr<agent::Signal> done = nullptr) {
  // The completion handler runs whether the task returned or threw, so a waiter on `done` is
  // released in both cases.
  asio::co_spawn(executor, std::move(task), [done](std::exception_ptr) {
    if (done) done->fire();
  });
}

// Runs a task whose result the run hears of through the error queue.
asio::awaitable<void> reporting(const base::Context& ctx, std::shared_ptr<errorQueue> errors,
                                asio::awaitable<Status> task) {
  Status result = co_await std::move(task);
  co_await report(ctx, *errors, std::move(result));
}

// What exists of one run, released in reverse order of creation by `teardown`.
struct runState {
  // The members are empty until bring-up reaches them, which is why teardown tests each one before
  // closing it.
  virtualip::MapPtr mappings;
  std::optional<asio::ip::udp::socket> conn;
  std::shared_ptr<agent::Link> link;
  std::shared_ptr<clientstack::Server> server;
  std::shared_ptr<darwinutun::Device> device;
  // The tasks hold references to these, so they live as long as the run, not the bring-up.
  base::Context bridgeCtx;
  std::optional<base::CancelFn> cancelBridge;
  std::shared_ptr<dnsstub::Handler> handler;
  std::shared_ptr<errorQueue> errors = std::make_shared<errorQueue>();
  std::shared_ptr<sessionState> sessions;
  // Signals for the two packet-moving tasks only; these are the tasks teardown waits for by name.
  std::vector<std::shared_ptr<agent::Signal>> tunnelTasks;

  asio::awaitable<void> teardown() {
    // Cancellation must come before the waits below, because the tunnel tasks run until their
    // context ends.
    if (cancelBridge) (*cancelBridge)();
    // The tunnel tasks use the device and the server by reference, so both must have ended before
    // either is closed. The wait takes a background context since the run's own may already be
    // cancelled, which would cut it short.
    for (const auto& ended : tunnelTasks) co_await ended->wait(base::Context::background());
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

asio::awaitable<Status> bringUpAndWait(const base::Context& ctx, options opts, runState& state,
                                       asio::any_io_executor blocking) {
  auto executor = co_await asio::this_coro::executor;
  if (opts.rules.empty() || opts.ledger.empty()) {
    co_return std::unexpected(Error("-rules and -mapping-ledger are required"));
  }
  // An unset variable is passed on as nullopt, so it stays distinct from one that is set but
  // empty.
  const char* environment = std::getenv(kTokenEnvironment);
  auto token = clientToken(opts.tokenFile,
                           environment ? std::optional<std::string>(environment) : std::nullopt,
                           opts.deviceCredentialFile);
  if (!token) co_return failure(token);
  auto ruleBytes = agent::read_file(opts.rules);
  if (!ruleBytes) co_return failure(ruleBytes);
  auto initialSet = rules::Parse(*ruleBytes);
  if (!initialSet) co_return failure(initialSet);
  // The manager is given the parsed set written out again, not the bytes of the file, so it starts
  // from the normalised form.
  auto made = rules::Manager::NewManager(ruleFileText(**initialSet));
  if (!made) co_return failure(made);
  std::shared_ptr<rules::Manager> manager = std::move(*made);
  // A snapshot: the ledger and the READY line use this same set, whatever the manager holds later.
  const rules::SetPtr set = manager->Current();

  auto mappings = virtualip::OpenLedger(set, opts.ledger);
  if (!mappings) co_return failure(mappings);
  // Stored at once, so that a failure in a later step still finds the ledger in the teardown.
  state.mappings = *mappings;
  auto handler = dnsstub::NewHandlerWithMap(manager, opts.dnsUpstream, state.mappings);
  if (!handler) co_return failure(handler);
  state.handler = std::move(*handler);
  state.handler->LeaseExecutor = blocking;
  auto conn = listenDNS(executor, opts.dnsListen);
  if (!conn) co_return failure(conn);
  state.conn.emplace(std::move(*conn));

  auto roots = agent::LoadRootCAs(opts.ca);
  if (!roots) co_return failure(roots);
  agent::Config linkCfg{
      .relay_addr = opts.relay,
      .server_name = opts.serverName,
      .tls_config = std::make_shared<agent::TLSConfig>(agent::TLSConfig{.roots = *roots}),
      .device_id = opts.deviceID,
      .node_id = opts.nodeID,
      .route_id = opts.routeID,
      .token = *token,
  };
  // The first connection is made here only when no route is named and the session is not paused,
  // and its failure ends the run. Otherwise `state.link` stays null and the session's own loop is
  // started without a link.
  if (opts.routeID.empty() && (!opts.sessions || !opts.sessions->isPaused())) {
    auto [connectCtx, stopConnect] = base::with_timeout(ctx, kInitialConnectLimit);
    auto link = co_await agent::Connect(connectCtx, linkCfg);
    stopConnect();
    if (!link) co_return std::unexpected(link.error().wrap("connect to Relay and Exit"));
    state.link = *link;
  }

  auto server =
      clientstack::Server::NewPorts(executor, virtualPeers(), opts.tcpPorts, opts.udpPorts);
  if (!server) co_return failure(server);
  state.server = std::move(*server);
  auto device = darwinutun::Device::Open(executor);
  if (!device) co_return failure(device);
  state.device = std::move(*device);

  auto [bridgeCtx, cancelBridge] = base::with_cancel(ctx);
  state.bridgeCtx = bridgeCtx;
  state.cancelBridge = cancelBridge;
  // This task sleeps on a signal nobody else can fire, so it wakes only when the bridge context
  // ends. It then closes the DNS socket, which cancels pending receives, and the server. The
  // lambda takes its inputs as parameters, not captures: parameters live in the coroutine frame,
  // while captures would die with the temporary closure.
  start(executor, [](base::Context bridgeCtx, runState& state) -> asio::awaitable<void> {
    co_await agent::Signal().wait(bridgeCtx);
    asio::error_code ignored;
    if (state.conn) state.conn->close(ignored);
    state.server->Close();
  }(bridgeCtx, state));

  state.sessions = opts.sessions ? opts.sessions
                                 : std::make_shared<sessionState>(opts.routeID, false, opts.stats);
  const std::shared_ptr<sessionState>& sessions = state.sessions;
  sessions->set(state.link);

  const allowFunc allow;  // every PROXY rule counts without a choice file
  for (int i = 0; i < 2; ++i) state.tunnelTasks.push_back(std::make_shared<agent::Signal>());
  // References into `state`, not into this coroutine's locals, because the tasks may still be
  // running after this function has returned.
  const base::Context& tasksCtx = state.bridgeCtx;
  const std::shared_ptr<errorQueue>& errors = state.errors;
  // The tunnel tasks put their errors in the queue themselves, so they are started without the
  // `reporting` wrapper used for the others.
  start(executor,
        tunnelInbound(tasksCtx, *state.device, *state.server, state.mappings, allow, *errors),
        state.tunnelTasks[0]);
  start(executor, tunnelOutbound(tasksCtx, *state.server, *state.device, *errors),
        state.tunnelTasks[1]);
  start(executor, reporting(tasksCtx, errors, serveDNS(tasksCtx, *state.conn, *state.handler)));
  // One counter shared by the TCP and UDP tasks, so both draw flow IDs from the same sequence.
  auto ids = std::make_shared<flowIDs>(0);
  start(executor,
        reporting(tasksCtx, errors,
                  serveTCP(tasksCtx, *state.server, sessions, state.mappings, ids, allow)));
  start(executor,
        reporting(tasksCtx, errors,
                  serveUDP(tasksCtx, *state.server, sessions, state.mappings, ids, allow)));
  // Set before the session task starts, so its first event already reaches the observer.
  if (opts.observe) sessions->setOnChange(opts.observe);
  start(executor,
        reporting(tasksCtx, errors, sessions->run(tasksCtx, linkCfg, state.link, nullptr)));

  // The DNS address is read from the bound socket, not from the options, so it shows what the
  // system really assigned.
  const std::string ready =
      fmt::format("READY interface={} pid={} tcp={} udp={} dns={} rules={}\n", state.device->Name(),
                  ::getpid(), base::list(opts.tcpPorts), base::list(opts.udpPorts),
                  state.conn->local_endpoint().address().to_string() + ":" +
                      std::to_string(state.conn->local_endpoint().port()),
                  set->Version());
  (void)!::write(STDOUT_FILENO, ready.data(), ready.size());
  if (opts.observe) opts.observe("ready", state.device->Name());

  // An empty result means the wait ended without an error, and the run then counts as successful.
  std::optional<Error> first = co_await errors->take(ctx);
  if (first) co_return std::unexpected(*first);
  co_return Status{};
}

}  // namespace

Status runProxyPath(const base::Context& ctx, options opts) {
  asio::io_context loop;
  asio::thread_pool blocking(1);
  runState state;
  std::optional<Status> result;
  asio::co_spawn(
      loop,
      [&]() -> asio::awaitable<void> {
        // Teardown runs on success and on failure alike. The outcome is published only afterwards,
        // and since the loop below turns until `result` is set, teardown gets to finish first.
        Status outcome =
            co_await bringUpAndWait(ctx, std::move(opts), state, blocking.get_executor());
        co_await state.teardown();
        result = std::move(outcome);
      },
      [&](std::exception_ptr failed) {
        // An exception must set `result` too, or the loop below would have nothing to end it.
        if (failed) result = std::unexpected(Error("proxy path: unexpected exception"));
      });
  while (!result) loop.run_one();
  // This returns early if the loop runs out of work, so the five seconds are an upper bound and
  // not a fixed delay.
  loop.run_for(kTaskGrace);
  blocking.join();
  return std::move(*result);
}

}  // namespace tovik::core
