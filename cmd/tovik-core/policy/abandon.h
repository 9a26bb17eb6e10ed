// Blocking work that a context may give up on: the work goes on to its end on a thread of its own,
// while the caller returns as soon as the context ends.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace tovik::core {

// The result of `work()`, or nothing when `ctx` ended first. `work` must own what it uses, since it
// may outlive the call.
template <class Work>
auto UnlessGivenUp(const base::Context& ctx, Work work) -> std::optional<decltype(work())> {
  using Value = decltype(work());
  struct Shared {
    std::mutex mu;
    std::condition_variable changed;
    std::optional<Value> result;
    bool given_up = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, work = std::move(work)]() mutable {
    Value value = work();
    std::lock_guard lock(shared->mu);
    shared->result.emplace(std::move(value));
    shared->changed.notify_all();
  }).detach();
  base::Registration ended = ctx.OnCancel([shared] {
    std::lock_guard lock(shared->mu);
    shared->given_up = true;
    shared->changed.notify_all();
  });
  std::unique_lock lock(shared->mu);
  shared->changed.wait(lock, [&] { return shared->result || shared->given_up; });
  if (!shared->result) return std::nullopt;
  return std::move(shared->result);
}

}  // namespace tovik::core
