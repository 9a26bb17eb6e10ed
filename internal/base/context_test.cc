#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace tovik::base {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(Context, BackgroundNeverEnds) {
  Context background = Context::background();
  EXPECT_FALSE(background.done());
  EXPECT_FALSE(background.err());
  EXPECT_FALSE(background.deadline());
  EXPECT_TRUE(background.wait_for(1ms));
  bool ran = false;
  Registration registration = background.on_cancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(ErrCanceled.text(), "context canceled");
  EXPECT_EQ(ErrDeadlineExceeded.text(), "context deadline exceeded");
}

// How a context in a small tree ends, and what its relatives see.
TEST(Context, EndingPropagatesDownOnly) {
  struct Case {
    const char* name;
    int cancel;  // 0 cancels the root, 1 the child, 2 the grandchild
    bool root_done, child_done, grandchild_done;
  };
  for (const Case& c : {Case{"root", 0, true, true, true}, Case{"child", 1, false, true, true},
                        Case{"grandchild", 2, false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto [root, cancel_root] = with_cancel(Context::background());
    auto [child, cancel_child] = with_cancel(root);
    auto [grandchild, cancel_grandchild] = with_cancel(child);
    CancelFn cancels[] = {cancel_root, cancel_child, cancel_grandchild};
    cancels[c.cancel]();
    cancels[c.cancel]();  // a second call changes nothing
    EXPECT_EQ(root.done(), c.root_done);
    EXPECT_EQ(child.done(), c.child_done);
    EXPECT_EQ(grandchild.done(), c.grandchild_done);
    ASSERT_TRUE(grandchild.err());
    EXPECT_TRUE(grandchild.err()->is(ErrCanceled));
  }
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = with_cancel(Context::background());
  cancel();
  auto [child, cancel_child] = with_timeout(parent, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(ErrCanceled));
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = with_timeout(Context::background(), 30ms);
  EXPECT_FALSE(ctx.wait_for(10s));
  EXPECT_GE(Clock::now(), *ctx.deadline());
  ASSERT_TRUE(ctx.err());
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
  // Canceling after the deadline keeps the deadline's error.
  cancel();
  EXPECT_TRUE(ctx.err()->is(ErrDeadlineExceeded));
}

TEST(Context, ExtremeDeadlines) {
  auto [past, cancel_past] = with_deadline(Context::background(), Clock::now() - 1s);
  EXPECT_TRUE(past.done());
  EXPECT_TRUE(past.err()->is(ErrDeadlineExceeded));
  auto [forever, cancel_forever] = with_timeout(Context::background(), Clock::duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_GT(*forever.deadline(), Clock::now() + 24h);
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto [parent, cancel_parent] = with_timeout(Context::background(), 500ms);
  auto [longer, cancel_longer] = with_timeout(parent, 1h);
  auto [shorter, cancel_shorter] = with_timeout(parent, 10ms);
  auto [plain, cancel_plain] = with_cancel(parent);
  EXPECT_EQ(longer.deadline(), parent.deadline());
  EXPECT_EQ(plain.deadline(), parent.deadline());
  EXPECT_LT(*shorter.deadline(), *parent.deadline());
  shorter.wait();
  EXPECT_FALSE(parent.done());
  longer.wait();
  plain.wait();
  EXPECT_TRUE(parent.done());
  EXPECT_TRUE(longer.err()->is(ErrDeadlineExceeded));
  EXPECT_TRUE(plain.err()->is(ErrDeadlineExceeded));
}

TEST(Context, DeadlinesFireInTheirOwnOrder) {
  // A later deadline registered first must not hold back an earlier one.
  auto [late, cancel_late] = with_timeout(Context::background(), 1h);
  auto [early, cancel_early] = with_timeout(Context::background(), 20ms);
  EXPECT_FALSE(early.wait_for(10s));
  EXPECT_FALSE(late.done());
}

TEST(Context, CallbacksRunOnceWhenEnded) {
  auto [ctx, cancel] = with_cancel(Context::background());
  int first = 0, second = 0, dropped = 0;
  Registration a = ctx.on_cancel([&] { ++first; });
  Registration b = ctx.on_cancel([&] { ++second; });
  ctx.on_cancel([&] { ++dropped; }).reset();
  cancel();
  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  Registration c = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CallbackMayUseTheContext) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(parent);
  bool inner_ran = false;
  Registration inner;
  Registration outer = child.on_cancel([&, c = child, cancel = cancel_child] {
    cancel();  // re-entering the context that is ending
    EXPECT_TRUE(c.done());
    EXPECT_FALSE(c.wait_for(1h));
    inner = c.on_cancel([&] { inner_ran = true; });
    auto [grandchild, unused] = with_cancel(c);
    EXPECT_TRUE(grandchild.done());
  });
  cancel_parent();
  EXPECT_TRUE(inner_ran);
}

TEST(Context, RegistrationResetWaitsForRunningCallback) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::latch started(1);
  std::atomic<bool> finished = false;
  Registration registration = ctx.on_cancel([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceler([&, cancel = cancel] { cancel(); });
  started.wait();
  registration.reset();
  EXPECT_TRUE(finished);
  canceler.join();
}

TEST(Context, RegistrationKeepsDroppedContextAlive) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  bool ran = false;
  Registration registration;
  {
    auto [child, cancel_child] = with_cancel(parent);
    registration = child.on_cancel([&] { ran = true; });
  }
  cancel_parent();
  EXPECT_TRUE(ran);
}

TEST(Context, WaitsWakeOnCancelFromOtherThreads) {
  auto [ctx, cancel] = with_cancel(Context::background());
  constexpr int kWaiters = 16;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i, c = ctx] {
      if (i % 2 == 0) {
        EXPECT_FALSE(c.wait_for(1h));
      } else {
        EXPECT_FALSE(c.wait_until(Clock::now() + 1h));
      }
      ++woken;
    });
  }
  std::this_thread::sleep_for(20ms);
  cancel();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(Context, ConcurrentChildrenCancelsAndCallbacks) {
  auto [root, cancel_root] = with_cancel(Context::background());
  std::atomic<int> callbacks = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 500; ++i) {
        auto [child, cancel_child] = with_timeout(r, std::chrono::microseconds(i % 50));
        Registration registration = child.on_cancel([&] { ++callbacks; });
        if (i % 3 == 0) cancel_child();
      }
    });
  }
  std::thread canceler([&, cancel = cancel_root] {
    std::this_thread::sleep_for(2ms);
    cancel();
  });
  for (std::thread& t : threads) t.join();
  canceler.join();
  EXPECT_TRUE(root.done());
  EXPECT_GT(callbacks.load(), 0);
}

TEST(Context, DroppedChildrenReleaseTheirCallbacks) {
  auto [root, cancel_root] = with_timeout(Context::background(), 1h);
  std::weak_ptr<int> probe;
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = with_timeout(root, 1h);
    auto token = std::make_shared<int>(i);
    probe = token;
    Registration registration = child.on_cancel([token] {});
  }
  EXPECT_TRUE(probe.expired());
  cancel_root();
}

}  // namespace
}  // namespace tovik::base
