/*
 * Parks coroutines on steady timers and ends a wait early by cancelling the timer. Notifiers find
 * those timers through hooks in the coroutine frames. A context's end or a fired Signal, which may
 * come from another thread, is first posted to the waiter's executor, so the timer is cancelled
 * there.
 */
#include "internal/loop/wait.h"

namespace tovik::loop {

namespace detail {

void WaitHook::LinkTo(Notifier& notifier) {
  // A hook sits in at most one list, so an earlier link is dropped before the new one goes in at
  // the head.
  Unlink();
  owner_ = &notifier;
  next_ = notifier.head_;
  if (next_) next_->prev_ = this;
  notifier.head_ = this;
}

void WaitHook::Unlink() {
  if (!owner_) return;
  if (prev_) {
    prev_->next_ = next_;
  } else {
    owner_->head_ = next_;
  }
  if (next_) next_->prev_ = prev_;
  owner_ = nullptr;
  prev_ = next_ = nullptr;
}

}  // namespace detail

// Unlinks the hooks without cancelling their timers: a waiter left behind resumes on its deadline
// or cancellation.
Notifier::~Notifier() {
  while (head_) head_->Unlink();
}

void Notifier::Notify() {
  while (head_) {
    detail::WaitHook* hook = head_;
    hook->Unlink();
    hook->timer_.cancel();  // the waiter resumes later, from the loop
  }
}

CancelWatch::CancelWatch(const base::Context& ctx, asio::any_io_executor executor,
                         std::function<void()> on_cancel)
    : state_(std::make_shared<State>()), ctx_(ctx) {
  // Read at once, so a context that has already ended counts as canceled without waiting for the
  // posted handler.
  state_->canceled = ctx.Done();
  state_->on_cancel = std::move(on_cancel);
  // The weak pointer turns a handler still queued when the watch is dropped into a no-op.
  registration_ = ctx.OnCancel([executor, weak = std::weak_ptr(state_)] {
    asio::post(executor, [weak] {
      auto state = weak.lock();
      if (!state) return;
      state->canceled = true;
      state->waiters.Notify();
      if (state->on_cancel) state->on_cancel();
    });
  });
}

CancelWatch::~CancelWatch() { registration_.Reset(); }

asio::awaitable<void> Wait(Notifier& notifier, std::optional<Clock::time_point> deadline,
                           const CancelWatch& cancel) {
  // An earlier cancellation has already sent its Notify, and a hook linked now would miss it.
  if (cancel.Canceled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           deadline.value_or(Clock::time_point::max()));
  // Two hooks share one timer, so either list can end the wait. Declared after the timer, they
  // unlink before it is destroyed.
  detail::WaitHook notified(timer), canceled(timer);
  notified.LinkTo(notifier);
  canceled.LinkTo(cancel.state_->waiters);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> Wait(Notifier& notifier, std::optional<Clock::time_point> deadline,
                           const base::Context* ctx) {
  auto executor = co_await asio::this_coro::executor;
  if (ctx) {
    CancelWatch cancel(*ctx, executor);
    co_await Wait(notifier, deadline, cancel);
    co_return;
  }
  asio::steady_timer timer(executor, deadline.value_or(Clock::time_point::max()));
  detail::WaitHook notified(timer);
  notified.LinkTo(notifier);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<bool> SleepFor(const base::Context& ctx, Clock::duration duration) {
  if (ctx.Done()) co_return false;
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  // Declared after the timer, so the watch goes first and its callback cannot touch a destroyed
  // timer.
  CancelWatch cancel(ctx, executor, [&timer] { timer.cancel(); });
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx.Done() && !ec;
}

void Signal::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  for (auto& [executor, weak] : waiters_) {
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  }
  waiters_.clear();
}

bool Signal::Fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

asio::awaitable<bool> Signal::Wait(const base::Context& ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    // Checking and registering under one lock means a concurrent Fire is either seen here or finds
    // this entry.
    std::lock_guard lock(mu_);
    if (fired_) co_return true;
    waiters_.emplace_back(executor, timer);
  }
  CancelWatch cancel(ctx, executor, [&timer] { timer->cancel(); });
  while (!Fired() && !cancel.Canceled()) {
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Fired();
}

}  // namespace tovik::loop
