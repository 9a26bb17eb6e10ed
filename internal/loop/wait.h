// Waiting on an asio event loop: for a change another coroutine announces, for a deadline, for a
// base::Context that another thread ends, for a one-shot signal from any thread.
//
// A Context is for threads: asking it takes a mutex, and each registration with it allocates. A
// coroutine that waits often bridges its context once into a CancelWatch and waits on that, which
// is a plain flag on the loop.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/context.h"

namespace tovik::loop {

using Clock = std::chrono::steady_clock;

class Notifier;

namespace detail {

// One waiting coroutine's place in a Notifier, kept in the coroutine's own frame: a wait allocates
// nothing of its own, and either side may go away first.
class WaitHook {
 public:
  explicit WaitHook(asio::steady_timer& timer) : timer_(timer) {}
  ~WaitHook() { Unlink(); }
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;

  void LinkTo(Notifier& notifier);
  void Unlink();

 private:
  friend class tovik::loop::Notifier;
  asio::steady_timer& timer_;
  Notifier* owner_ = nullptr;
  WaitHook* prev_ = nullptr;
  WaitHook* next_ = nullptr;
};

}  // namespace detail

// Wakes every coroutine waiting on it. Use it on one loop thread.
class Notifier {
 public:
  Notifier() = default;
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  void Notify();
  bool HasWaiters() const { return head_ != nullptr; }

 private:
  friend class detail::WaitHook;
  detail::WaitHook* head_ = nullptr;
};

// Runs `on_cancel` (when given) on `executor` once `ctx` ends, unless the watch was dropped first,
// and from then on reads as canceled; waits given the watch return. Make and drop it on the
// executor's thread.
class CancelWatch {
 public:
  CancelWatch(const base::Context& ctx, asio::any_io_executor executor,
              std::function<void()> on_cancel = nullptr);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // True from the moment the loop learnt that the context ended; a flag, no lock.
  bool Canceled() const { return state_->canceled; }
  // The context's error once it has ended.
  std::optional<base::Error> Err() const { return ctx_.Err(); }

 private:
  friend asio::awaitable<void> Wait(Notifier&, std::optional<Clock::time_point>,
                                    const CancelWatch&);
  struct State {
    bool canceled = false;
    Notifier waiters;
    std::function<void()> on_cancel;
  };
  std::shared_ptr<State> state_;
  base::Context ctx_;
  base::Registration registration_;
};

// Returns when `notifier` is notified, the deadline passes or the cancellation comes, whichever is
// first; the caller looks again at what it waits for. Spurious returns are allowed.
asio::awaitable<void> Wait(Notifier& notifier,
                           std::optional<Clock::time_point> deadline = std::nullopt,
                           const base::Context* ctx = nullptr);
asio::awaitable<void> Wait(Notifier& notifier, std::optional<Clock::time_point> deadline,
                           const CancelWatch& cancel);

// Sleeps for `duration` on the current executor; false when `ctx` ended first.
asio::awaitable<bool> SleepFor(const base::Context& ctx, Clock::duration duration);

// A one-shot signal: `Fire` from any thread wakes every coroutine in `Wait`, now and later, on
// whichever loop each waits.
class Signal {
 public:
  void Fire();
  bool Fired() const;
  // True once fired; false when `ctx` ended first.
  asio::awaitable<bool> Wait(const base::Context& ctx);

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<std::pair<asio::any_io_executor, std::weak_ptr<asio::steady_timer>>> waiters_;
};

}  // namespace tovik::loop
