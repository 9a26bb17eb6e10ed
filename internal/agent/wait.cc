#include "internal/agent/wait.h"

namespace tovik::agent {
namespace {

void cancel_on(asio::any_io_executor executor, std::weak_ptr<asio::steady_timer> weak) {
  asio::post(executor, [weak] {
    if (auto t = weak.lock()) t->cancel();
  });
}

}  // namespace

asio::awaitable<bool> sleep_for(const base::Context& ctx,
                                std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  if (ctx.done()) co_return false;
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  auto registration =
      ctx.on_cancel([executor, weak = std::weak_ptr(timer)] { cancel_on(executor, weak); });
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx.done() && !ec;
}

void Signal::fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  for (auto& [executor, weak] : waiters_) cancel_on(executor, weak);
  waiters_.clear();
}

bool Signal::fired() const {
  std::lock_guard lock(mu_);
  return fired_;
}

asio::awaitable<bool> Signal::wait(const base::Context& ctx) {
  auto executor = co_await asio::this_coro::executor;
  auto timer =
      std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(mu_);
    if (fired_) co_return true;
    waiters_.emplace_back(executor, timer);
  }
  auto registration =
      ctx.on_cancel([executor, weak = std::weak_ptr(timer)] { cancel_on(executor, weak); });
  while (!fired() && !ctx.done()) {
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return fired();
}

CancelWatch::CancelWatch(const base::Context& ctx, asio::any_io_executor executor,
                         std::function<void()> on_cancel)
    : alive_(std::make_shared<bool>(true)) {
  registration_ =
      ctx.on_cancel([executor, weak = std::weak_ptr(alive_), on_cancel = std::move(on_cancel)] {
        asio::post(executor, [weak, on_cancel] {
          auto alive = weak.lock();
          if (alive && *alive) on_cancel();
        });
      });
}

CancelWatch::~CancelWatch() {
  registration_.reset();
  *alive_ = false;
}

}  // namespace tovik::agent
