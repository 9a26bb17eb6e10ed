// The session supervisor: the single owner of the service's relay link. It holds the link that new
// flows use, the selected route, the paused mark and a generation counter, and its `run` keeps a
// link up (connect, heartbeat, reconnect) for as long as a proxy-path run lasts.
//
// Threads: `current`, `isPaused`, `selectedRouteID`, `generation`, `selectRoute`, `pause`,
// `resume`, `set` and `setAt` may be called from any thread (the controller calls them under its
// own locks; they take this object's lock after those). `run` and `waitEnabled` are coroutines on
// the run's event loop. Links taken out are always closed after the lock is released.
//
// For the flow servers, on the event loop, once per new flow:
//
//   auto link = sessions->current();      // nullptr: paused, not connected or the link has ended
//   if (!link) refuse the flow;
//   auto stream = co_await link->OpenTCP(ctx, flow_id, target, std::chrono::seconds(5));
//
// The supervisor, started by the proxy-path run on its loop after `setOnChange`:
//
//   asio::co_spawn(loop, sessions->run(ctx, config, initial_link_or_null, resolver_or_null), ...);
#pragma once

#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "internal/agent/link.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/loop/wait.h"

namespace tovik::core {

struct ProxyStats;

// Gives the configuration of one connection attempt in route mode (the attempt's context and the
// base configuration in). It may do blocking work only off the event loop.
using RouteResolver = std::function<asio::awaitable<base::Result<agent::Config>>(
    const base::Context&, const agent::Config&)>;

// Receives "connected" with the session ID and "offline" with the error text. Called from the
// supervisor without the lock held.
using SessionObserver = std::function<void(std::string_view event, std::string_view detail)>;

inline constexpr auto kHeartbeatInterval = std::chrono::seconds(5);
inline constexpr auto kConnectAttemptLimit = std::chrono::seconds(3);
inline constexpr auto kRetryDelay = std::chrono::milliseconds(500);

class SessionState {
 public:
  // Paused: made waiting for `resume` (the control service); otherwise enabled (a foreground run).
  // `stats` may be null: then nothing is counted.
  SessionState(std::string route_id, bool paused, std::shared_ptr<ProxyStats> stats = nullptr);

  // Set before `run` starts; unchanged while a supervisor runs.
  void SetOnChange(SessionObserver on_change) { onChange_ = std::move(on_change); }
  const std::shared_ptr<ProxyStats>& Stats() const { return stats_; }

  // The installed link when not paused and its connection has not ended; otherwise null.
  std::shared_ptr<agent::Link> Current() const;
  bool IsPaused() const;
  std::string SelectedRouteID() const;
  std::uint64_t Generation() const;

  // Another ID is stored, the generation raised and the installed link closed; the same ID changes
  // nothing.
  void SelectRoute(const std::string& route_id);
  // Raises the generation (also when already paused), marks paused and closes the installed link.
  void Pause();
  // Clears the paused mark and wakes the supervisor; nothing when not paused.
  void Resume();
  // True at once when not paused; otherwise waits for `resume` (true) or the end of `ctx` (false).
  asio::awaitable<bool> WaitEnabled(const base::Context& ctx);

  // Installs `link` (null clears) unless paused or bound to another route than the selected one;
  // a refused link is closed and false returned. The link it replaces is not closed here.
  bool Set(std::shared_ptr<agent::Link> link);
  // Installs `link` only when `generation` is still current, the state is not paused and the route
  // matches; otherwise closes it and returns false.
  bool SetAt(std::shared_ptr<agent::Link> link, std::uint64_t generation);

  // The supervisor loop. Returns success when `ctx` ends, or "permanent Relay connection failure: "
  // with the error when the relay refuses with AUTH_INVALID, PROTOCOL_MISMATCH or BAD_REQUEST and
  // the base configuration has no route ID. Every other failure is reported "offline" and retried
  // every 500 ms; after a link ends the next attempt starts at once.
  asio::awaitable<base::Status> Run(const base::Context& ctx, agent::Config base,
                                    std::shared_ptr<agent::Link> link, RouteResolver resolver);

 private:
  bool Installable(const agent::Link& link) const;
  asio::awaitable<base::Result<std::shared_ptr<agent::Link>>> Attempt(
      const base::Context& ctx, const agent::Config& base, const RouteResolver& resolver);
  void Report(std::string_view event, std::string_view detail) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<agent::Link> link_;
  std::string routeID_;
  bool paused_ = false;
  std::shared_ptr<loop::Signal> wake_;
  SessionObserver onChange_;
  std::shared_ptr<ProxyStats> stats_;
  std::uint64_t epoch_ = 0;
};

// False for a relay refusal with AUTH_INVALID, PROTOCOL_MISMATCH or BAD_REQUEST anywhere in the
// error's chain; true for every other error.
bool RetryableConnectFailure(const base::Error& err);

}  // namespace tovik::core
