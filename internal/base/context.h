// Cancellation and deadlines that cross threads: a Context ends once, by its cancel function, by
// its deadline or when its parent ends, and tells every child, every waiting thread and every
// registered callback.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace tovik::base {

inline const Error kErrCanceled{"context canceled"};
inline const Error kErrDeadlineExceeded{"context deadline exceeded"};

namespace context_detail {
struct State;
}

// Ends a context with ErrCanceled; later calls do nothing. Safe to call from any thread.
using CancelFn = std::function<void()>;

// Keeps a callback registered with `Context::on_cancel`; dropping it (or `reset`) unregisters the
// callback. When the callback is running on another thread at that moment, `reset` waits for it to
// return, so whatever the callback uses may be destroyed right after.
class Registration {
 public:
  Registration() = default;
  Registration(std::shared_ptr<context_detail::State> state, std::uint64_t id);
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void Reset();

 private:
  std::shared_ptr<context_detail::State> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The background context: never ends, has no deadline. A default-made Context is the same.
  Context() = default;
  static Context Background() { return Context(); }

  bool Done() const;
  // ErrCanceled or ErrDeadlineExceeded once the context has ended, nothing before.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;

  // Runs `callback` once when the context ends, on the thread that ends it (the shared deadline
  // timer's thread for a deadline), or at once on the caller's thread when it has already ended.
  // Callbacks run outside every lock of the context, so they may cancel, register or wait; they
  // should be short (post to an event loop, notify a thread), as later deadlines wait for them.
  [[nodiscard]] Registration OnCancel(std::function<void()> callback) const;

  // Block until the time has passed (true) or the context ended first (false).
  bool WaitFor(Clock::duration duration) const;
  bool WaitUntil(Clock::time_point when) const;
  // Block until the context ends; returns at once for a context that has ended.
  void Wait() const;

 private:
  explicit Context(std::shared_ptr<context_detail::State> state) : state_(std::move(state)) {}
  friend std::pair<Context, CancelFn> WithDeadline(const Context&, Clock::time_point);
  friend std::pair<Context, CancelFn> WithCancel(const Context&);

  std::shared_ptr<context_detail::State> state_;  // null for the background context
};

// A child that ends with its parent or when the returned function is called.
std::pair<Context, CancelFn> WithCancel(const Context& parent);
// A child that also ends at `deadline` (never later than the parent's own deadline).
std::pair<Context, CancelFn> WithDeadline(const Context& parent,
                                          Context::Clock::time_point deadline);
std::pair<Context, CancelFn> WithTimeout(const Context& parent, Context::Clock::duration timeout);

}  // namespace tovik::base
