#include "internal/agent/wait.h"

namespace tovik::agent {
namespace {

void CancelOn(asio::any_io_executor executor, std::weak_ptr<asio::steady_timer> weak) {
  asio::post(executor, [weak] {
    if (auto t = weak.lock()) t->cancel();
  });
}

}  // namespace

asio::awaitable<bool> SleepFor(const base::Context& ctx,
                               std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  if (ctx.Done()) co_return false;
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  auto registration =
      ctx.OnCancel([executor, weak = std::weak_ptr(timer)] { CancelOn(executor, weak); });
  asio::error_code ec;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ctx.Done() && !ec;
}

void Signal::Fire() {
  std::lock_guard lock(mu_);
  fired_ = true;
  for (auto& [executor, weak] : waiters_) CancelOn(executor, weak);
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
    std::lock_guard lock(mu_);
    if (fired_) co_return true;
    waiters_.emplace_back(executor, timer);
  }
  auto registration =
      ctx.OnCancel([executor, weak = std::weak_ptr(timer)] { CancelOn(executor, weak); });
  while (!Fired() && !ctx.Done()) {
    asio::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return Fired();
}

CancelWatch::CancelWatch(const base::Context& ctx, asio::any_io_executor executor,
                         std::function<void()> on_cancel)
    : alive_(std::make_shared<bool>(true)) {
  registration_ =
      ctx.OnCancel([executor, weak = std::weak_ptr(alive_), on_cancel = std::move(on_cancel)] {
        asio::post(executor, [weak, on_cancel] {
          auto alive = weak.lock();
          if (alive && *alive) on_cancel();
        });
      });
}

CancelWatch::~CancelWatch() {
  registration_.Reset();
  *alive_ = false;
}

}  // namespace tovik::agent
