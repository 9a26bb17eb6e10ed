/*
 * Exercises the loop's waiting primitives on a real io_context with short real delays: notifier
 * waits, watches on a context, cancellable sleeps, one-shot signals and task groups. The fixture
 * owns the loop. Tests either step it with Poll, which runs ready handlers without blocking, or
 * drive one coroutine to its result with RunToEnd. Helper threads cancel contexts and fire
 * signals, so the tests also cover how an event on another thread reaches a coroutine on the loop.
 */
#include <gtest/gtest.h>

#include <thread>

#include "internal/loop/task_group.h"
#include "internal/loop/wait.h"

namespace tovik::loop {
namespace {

using namespace std::chrono_literals;

// Runs the loop until `task` has returned; other coroutines on it go on meanwhile.
template <class T>
T RunToEnd(asio::io_context& io, asio::awaitable<T> task) {
  // Captured by reference in the completion handler, which works because this function does not
  // return before that handler has filled it.
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T value) { out.emplace(value); });
  // An io_context that ran out of work stays stopped, and run_one would then return at once
  // without running the new task.
  io.restart();
  while (!out) io.run_one();
  return std::move(*out);
}

// How long a wait took, on the loop's clock.
asio::awaitable<Clock::duration> Timed(asio::awaitable<void> wait) {
  // An asio awaitable starts when it is awaited, so the clock is read before any part of the wait
  // has run.
  auto started = Clock::now();
  co_await std::move(wait);
  co_return Clock::now() - started;
}

class LoopTest : public ::testing::Test {
 protected:
  void Later(Clock::duration delay, std::function<void()> action) {
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    // The handler holds the timer's own shared_ptr; without it the timer would be destroyed when
    // Later returns, and that would cancel the wait.
    timer->async_wait([timer, action = std::move(action)](const asio::error_code&) { action(); });
  }

  // Runs what is ready, even after the loop ran out of work before.
  void Poll() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
};

TEST_F(LoopTest, NotifyWakesEveryWaiterAndOnlyThoseWaiting) {
  Notifier notifier;
  int woken = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await Wait(notifier);
    ++woken;
  };
  for (int i = 0; i < 3; ++i) asio::co_spawn(io_, waiter(), asio::detached);
  // Runs the three coroutines up to their suspension. Before this they are merely queued and the
  // notifier has no waiters.
  Poll();
  EXPECT_TRUE(notifier.HasWaiters());
  notifier.Notify();
  Poll();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(notifier.HasWaiters());
  notifier.Notify();  // nobody waits: nothing to wake, nothing kept for later
  // This waiter links itself after the second Notify, so the count stays at 3 until the third
  // Notify makes it 4.
  asio::co_spawn(io_, waiter(), asio::detached);
  Poll();
  EXPECT_EQ(woken, 3);
  notifier.Notify();
  Poll();
  EXPECT_EQ(woken, 4);
}

TEST_F(LoopTest, DeadlineEndsAWaitNobodyNotifies) {
  Notifier notifier;
  auto deadline = Clock::now() + 30ms;
  RunToEnd(io_, [&]() -> asio::awaitable<int> {
    co_await Wait(notifier, deadline);
    co_return 0;
  }());
  EXPECT_GE(Clock::now(), deadline);
  // The hook lives in the finished coroutine's frame, and its destructor took it out of the list.
  EXPECT_FALSE(notifier.HasWaiters()) << "an ended wait leaves nothing behind";
}

TEST_F(LoopTest, WaiterOutlivesItsNotifier) {
  auto notifier = std::make_unique<Notifier>();
  bool returned = false;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        co_await Wait(*notifier, Clock::now() + 20ms);
        returned = true;
      },
      asio::detached);
  Poll();
  // Destroying the notifier unlinks the suspended hook but leaves its timer running, so the 20ms
  // deadline is what ends the wait during run().
  notifier.reset();
  io_.run();
  EXPECT_TRUE(returned);
}

TEST_F(LoopTest, ContextEndedOnAnotherThreadEndsWaitsAndSleeps) {
  Notifier notifier;
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(const base::Context&)> wait;
  };
  // The two notifier waits get no deadline and the notifier is never notified, so the cancellation
  // has to end them. The sleep would otherwise last its full 10s.
  std::vector<Case> cases = {
      {"wait on a context", [&](const base::Context& ctx) { return Wait(notifier, {}, &ctx); }},
      {"wait on a watch",
       [&](const base::Context& ctx) -> asio::awaitable<void> {
         CancelWatch watch(ctx, co_await asio::this_coro::executor);
         while (!watch.Canceled()) co_await Wait(notifier, {}, watch);
         EXPECT_TRUE(watch.Err() == base::kErrCanceled);
       }},
      {"sleep",
       [](const base::Context& ctx) -> asio::awaitable<void> {
         EXPECT_FALSE(co_await SleepFor(ctx, 10s));
       }},
      {"signal", [](const base::Context& ctx) -> asio::awaitable<void> {
         Signal never;
         EXPECT_FALSE(co_await never.Wait(ctx));
       }}};
  for (const Case& c : cases) {
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    std::thread canceler([cancel] {
      std::this_thread::sleep_for(20ms);
      cancel();
    });
    // The cancellation comes from the other thread while this one is blocked in run_one, so the
    // loop has to be woken by the posted handler.
    auto took = RunToEnd(io_, Timed(c.wait(ctx)));
    canceler.join();
    EXPECT_TRUE(ctx.Done()) << c.name << ": returned before the cancellation";
    EXPECT_LT(took, 10s) << c.name;
  }
}

TEST_F(LoopTest, WatchRunsItsCallbackOnTheLoopUnlessDroppedFirst) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  int calls = 0;
  std::thread::id ran_on;
  auto kept = std::make_unique<CancelWatch>(ctx, io_.get_executor(), [&] {
    ++calls;
    ran_on = std::this_thread::get_id();
  });
  auto dropped = std::make_unique<CancelWatch>(ctx, io_.get_executor(), [&] { calls += 100; });
  // Joining first means the context has ended before the next line, while the loop has yet to run
  // anything posted to it.
  std::thread(cancel).join();
  dropped.reset();
  EXPECT_FALSE(kept->Canceled()) << "the loop has not run yet";
  Poll();
  EXPECT_TRUE(kept->Canceled());
  // A callback from the dropped watch would have made this 101.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  CancelWatch late(ctx, io_.get_executor());
  EXPECT_TRUE(late.Canceled()) << "a context that has ended reads as canceled at once";
}

TEST_F(LoopTest, SleepRunsItsTimeWithoutCancellation) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EXPECT_TRUE(RunToEnd(io_, SleepFor(ctx, 10ms)));
  cancel();
  // The context has already ended, so this returns false without starting the 10s timer.
  EXPECT_FALSE(RunToEnd(io_, SleepFor(ctx, 10s)));
}

TEST_F(LoopTest, SignalFiredBeforeOrDuringTheWait) {
  Signal before;
  before.Fire();
  EXPECT_TRUE(RunToEnd(io_, before.Wait(base::Context::Background())));

  Signal during;
  std::thread firer([&] {
    std::this_thread::sleep_for(20ms);
    during.Fire();
  });
  auto started = Clock::now();
  EXPECT_TRUE(RunToEnd(io_, during.Wait(base::Context::Background())));
  firer.join();
  EXPECT_GE(Clock::now() - started, 20ms);
  EXPECT_TRUE(during.Fired());
  // Takes the early path in Signal::Wait, where the flag is already set and no timer wait begins.
  EXPECT_TRUE(RunToEnd(io_, during.Wait(base::Context::Background()))) << "and stays fired";
}

TEST_F(LoopTest, TaskGroupWaitsForItsDetachedTasks) {
  TaskGroup group;
  Notifier go;
  std::vector<int> ended;
  auto task = [&](int n) -> asio::awaitable<void> {
    co_await Wait(go);
    ended.push_back(n);
  };
  for (int n = 1; n <= 3; ++n) group.Spawn(io_.get_executor(), task(n));
  // Spawn counts a task before the loop has run any of it, so all three show here already.
  EXPECT_EQ(group.Running(), 3u);
  Later(20ms, [&] { go.Notify(); });
  RunToEnd(io_, [&]() -> asio::awaitable<int> {
    co_await group.Wait();
    co_return 0;
  }());
  // Checks the number and not the order: hooks are linked at the head of the list, so the latest
  // waiter is woken first.
  EXPECT_EQ(ended.size(), 3u);
  EXPECT_EQ(group.Running(), 0u);
  RunToEnd(io_, [&]() -> asio::awaitable<int> {
    co_await group.Wait();  // an empty group returns at once
    co_return 0;
  }());
}

}  // namespace
}  // namespace tovik::loop
