/*
 * Checks how contexts end, singly and in trees: by a cancel function, by a deadline or through a
 * parent, and what waits, callbacks and children then see. Most tests build a context, end it and
 * read back its error, its deadline or a flag set by a callback. Where threads take part they are
 * joined before the shared counters are checked, and long waits such as 10s or 1h are upper limits
 * that a passing run does not reach.
 */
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
  Context background = Context::Background();
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Err());
  EXPECT_FALSE(background.Deadline());
  // True means that the time ran out first, the one outcome possible for a context that cannot
  // end.
  EXPECT_TRUE(background.WaitFor(1ms));
  bool ran = false;
  Registration registration = background.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(Context, SentinelTexts) {
  EXPECT_EQ(kErrCanceled.Text(), "context canceled");
  EXPECT_EQ(kErrDeadlineExceeded.Text(), "context deadline exceeded");
}

// How a context in a small tree ends, and what its relatives see.
TEST(Context, EndingPropagatesDownOnly) {
  struct Case {
    const char* name;
    int cancel;  // 0 cancels the root, 1 the child, 2 the grandchild
    bool root_done, child_done, grandchild_done;
  };
  // Each row cancels one level and lists who must have ended. For "child" the root stays live
  // while the child and the grandchild end.
  for (const Case& c : {Case{"root", 0, true, true, true}, Case{"child", 1, false, true, true},
                        Case{"grandchild", 2, false, false, true}}) {
    SCOPED_TRACE(c.name);
    auto [root, cancel_root] = WithCancel(Context::Background());
    auto [child, cancel_child] = WithCancel(root);
    auto [grandchild, cancel_grandchild] = WithCancel(child);
    CancelFn cancels[] = {cancel_root, cancel_child, cancel_grandchild};
    cancels[c.cancel]();
    cancels[c.cancel]();  // a second call changes nothing
    EXPECT_EQ(root.Done(), c.root_done);
    EXPECT_EQ(child.Done(), c.child_done);
    EXPECT_EQ(grandchild.Done(), c.grandchild_done);
    // The grandchild is at or below the canceled level in all three rows, so it must carry an
    // error whichever row runs.
    ASSERT_TRUE(grandchild.Err());
    EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
  }
}

TEST(Context, ChildOfEndedParentIsBornEnded) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  // The hour has no effect here: the child takes the parent's error, so it reports a cancel and
  // not a deadline.
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(child.Err()->Is(kErrCanceled));
}

TEST(Context, DeadlineFiresWithoutPolling) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  // False means the context ended before the wait's own limit. The 10s only bounds how long the
  // test takes if the deadline does not fire.
  EXPECT_FALSE(ctx.WaitFor(10s));
  EXPECT_GE(Clock::now(), *ctx.Deadline());
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  // Canceling after the deadline keeps the deadline's error.
  cancel();
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, ExtremeDeadlines) {
  auto [past, cancel_past] = WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(past.Done());
  EXPECT_TRUE(past.Err()->Is(kErrDeadlineExceeded));
  // Adding the largest duration to the current time would overflow the clock's count. The deadline
  // must still come out far in the future, not wrapped into the past.
  auto [forever, cancel_forever] = WithTimeout(Context::Background(), Clock::duration::max());
  EXPECT_FALSE(forever.Done());
  EXPECT_GT(*forever.Deadline(), Clock::now() + 24h);
}

TEST(Context, ChildNeverOutlivesParentDeadline) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 500ms);
  auto [longer, cancel_longer] = WithTimeout(parent, 1h);
  auto [shorter, cancel_shorter] = WithTimeout(parent, 10ms);
  auto [plain, cancel_plain] = WithCancel(parent);
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_EQ(plain.Deadline(), parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  // The 10ms child ends while the parent has about 490ms left, so the parent must still be live
  // just after this wait. The other two have no earlier deadline of their own and end with the
  // parent, taking its deadline error.
  shorter.Wait();
  EXPECT_FALSE(parent.Done());
  longer.Wait();
  plain.Wait();
  EXPECT_TRUE(parent.Done());
  EXPECT_TRUE(longer.Err()->Is(kErrDeadlineExceeded));
  EXPECT_TRUE(plain.Err()->Is(kErrDeadlineExceeded));
}

TEST(Context, DeadlinesFireInTheirOwnOrder) {
  // A later deadline registered first must not hold back an earlier one.
  auto [late, cancel_late] = WithTimeout(Context::Background(), 1h);
  auto [early, cancel_early] = WithTimeout(Context::Background(), 20ms);
  EXPECT_FALSE(early.WaitFor(10s));
  EXPECT_FALSE(late.Done());
}

TEST(Context, CallbacksRunOnceWhenEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  int first = 0, second = 0, dropped = 0;
  Registration a = ctx.OnCancel([&] { ++first; });
  Registration b = ctx.OnCancel([&] { ++second; });
  // Unregistered before the cancel, so its counter must stay at 0.
  ctx.OnCancel([&] { ++dropped; }).Reset();
  cancel();
  cancel();
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  // The context has already ended, so the callback runs inside this call and the counter is 1 with
  // no further cancel.
  Registration c = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Context, CallbackMayUseTheContext) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  bool inner_ran = false;
  Registration inner;
  // This callback runs on the test's own thread, inside cancel_parent(). A context lock held
  // around it would deadlock the calls below, and a wait that missed the ended state would block
  // for an hour.
  Registration outer = child.OnCancel([&, c = child, cancel = cancel_child] {
    cancel();  // re-entering the context that is ending
    EXPECT_TRUE(c.Done());
    EXPECT_FALSE(c.WaitFor(1h));
    // Registering on the ended context runs the inner callback before this assignment completes,
    // which is why inner_ran is already set when cancel_parent() returns.
    inner = c.OnCancel([&] { inner_ran = true; });
    auto [grandchild, unused] = WithCancel(c);
    EXPECT_TRUE(grandchild.Done());
  });
  cancel_parent();
  EXPECT_TRUE(inner_ran);
}

TEST(Context, RegistrationResetWaitsForRunningCallback) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The latch proves that the callback has begun before Reset is called. Without it Reset could
  // unregister the callback before it ran, and finished would stay false.
  std::latch started(1);
  std::atomic<bool> finished = false;
  Registration registration = ctx.OnCancel([&] {
    started.count_down();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread canceler([&, cancel = cancel] { cancel(); });
  started.wait();
  // The callback is still in its 50ms sleep, so Reset has to block here. Returning early would
  // leave finished false at the next check.
  registration.Reset();
  EXPECT_TRUE(finished);
  canceler.join();
}

TEST(Context, RegistrationKeepsDroppedContextAlive) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  bool ran = false;
  Registration registration;
  {
    // Both handles of the child are gone at the end of this block, and the Registration alone has
    // to keep the child reachable from its parent.
    auto [child, cancel_child] = WithCancel(parent);
    registration = child.OnCancel([&] { ran = true; });
  }
  cancel_parent();
  EXPECT_TRUE(ran);
}

TEST(Context, WaitsWakeOnCancelFromOtherThreads) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  constexpr int kWaiters = 16;
  std::atomic<int> woken = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&, i, c = ctx] {
      if (i % 2 == 0) {
        EXPECT_FALSE(c.WaitFor(1h));
      } else {
        EXPECT_FALSE(c.WaitUntil(Clock::now() + 1h));
      }
      ++woken;
    });
  }
  // Gives the 16 threads time to block. One that arrives after the cancel still gets false, so the
  // result does not depend on this sleep.
  std::this_thread::sleep_for(20ms);
  cancel();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(woken, kWaiters);
}

TEST(Context, ConcurrentChildrenCancelsAndCallbacks) {
  auto [root, cancel_root] = WithCancel(Context::Background());
  std::atomic<int> callbacks = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, r = root] {
      for (int i = 0; i < 500; ++i) {
        // Timeouts run from 0 to 49 microseconds, so the deadline, the cancel of every third child
        // and the root's end at about 2ms compete to end the same child.
        auto [child, cancel_child] = WithTimeout(r, std::chrono::microseconds(i % 50));
        Registration registration = child.OnCancel([&] { ++callbacks; });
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
  EXPECT_TRUE(root.Done());
  // A registration dropped before its child ends does not count, so the total varies from run to
  // run and only a lower bound can be checked.
  EXPECT_GT(callbacks.load(), 0);
}

TEST(Context, DroppedChildrenReleaseTheirCallbacks) {
  auto [root, cancel_root] = WithTimeout(Context::Background(), 1h);
  std::weak_ptr<int> probe;
  for (int i = 0; i < 10000; ++i) {
    auto [child, cancel_child] = WithTimeout(root, 1h);
    auto token = std::make_shared<int>(i);
    probe = token;
    Registration registration = child.OnCancel([token] {});
  }
  // The last token was held by the loop's local and by the callback's copy. The root is still live
  // at this point, so the release must come from dropping the child and its registration, not from
  // the root ending.
  EXPECT_TRUE(probe.expired());
  cancel_root();
}

}  // namespace
}  // namespace tovik::base
