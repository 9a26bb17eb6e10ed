// Waiting on an asio event loop for things that other threads do: a one-shot signal, a context's
// end.
#pragma once

#include <asio.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"

namespace tovik::agent {

// Sleeps for `duration` on the current executor; false when `ctx` ended first.
asio::awaitable<bool> SleepFor(const base::Context& ctx,
                               std::chrono::steady_clock::duration duration);

// A one-shot signal: `fire` from any thread wakes every coroutine in `wait`, now and later.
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

// Runs `on_cancel` on `executor` when `ctx` ends, unless the watch was dropped first. Make and drop
// it on the executor's thread.
class CancelWatch {
 public:
  CancelWatch(const base::Context& ctx, asio::any_io_executor executor,
              std::function<void()> on_cancel);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  std::shared_ptr<bool> alive_;
  base::Registration registration_;
};

}  // namespace tovik::agent
