/*
 * Pins down how a context ends, by its cancel function, its deadline or its parent, and how the
 * waits built on it react. A sleep or wait returns true when it ran its course or got its signal,
 * and false when the context ended first; for Wakeup::wait_for, false can also mean that the time
 * ran out. Second threads are jthreads declared after the objects they use, so they are joined
 * before those objects go away. Where another thread sleeps on a FakeClock, await_sleepers comes
 * before advance or cancel, so that the sleeper is registered before anything changes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/clock.h"
#include "base/wakeup.h"

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_TRUE(bg.sleep(1ms));
  EXPECT_TRUE(bg.check().has_value());
}

TEST(Context, CancelReachesChildrenNotParents) {
  auto [root, cancelRoot] = with_cancel(Context::background());
  auto [mid, cancelMid] = with_cancel(root);
  auto [leaf, cancelLeaf] = with_timeout(mid, 1h);
  // The leaf still has an hour of its own, so only this call can end it; it then reports mid's
  // reason, not a deadline.
  cancelMid();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(mid.done());
  EXPECT_TRUE(leaf.done());
  ASSERT_TRUE(leaf.err().has_value());
  EXPECT_TRUE(is(*leaf.err(), ErrCanceled));
  EXPECT_EQ(leaf.err()->message(), "context canceled");
  cancelMid();  // a second call does nothing
  cancelRoot();
  EXPECT_TRUE(root.done());
  (void)cancelLeaf;
}

TEST(Context, DeadlineTellsExceededFromCanceled) {
  auto [ctx, cancel] = with_timeout(Context::background(), 20ms);
  auto [child, cancelChild] = with_cancel(ctx);
  EXPECT_FALSE(ctx.sleep(10s));  // wakes at the deadline, long before 10s
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  EXPECT_FALSE(is(*ctx.err(), ErrCanceled));
  // is_canceled asks the broader question: it holds for a passed deadline too, where is() with
  // ErrCanceled does not.
  EXPECT_TRUE(is_canceled(*ctx.err()));
  // The timer thread ends the child right after the parent; a waiter on the parent may
  // look before that, so wait for the child too.
  EXPECT_FALSE(child.sleep(10s));
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
  cancel();  // after the deadline the reason stays
  EXPECT_TRUE(is(*ctx.err(), ErrDeadlineExceeded));
  (void)cancelChild;
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [parent, c1] = with_timeout(Context::background(), 1s);
  // Asking for 1h under a parent with 1s left gives the parent's deadline exactly, not a later
  // one.
  auto [child, c2] = with_timeout(parent, 1h);
  ASSERT_TRUE(child.deadline() && parent.deadline());
  EXPECT_EQ(*child.deadline(), *parent.deadline());
  // A negative timeout puts the deadline in the past, so the context has already ended when
  // with_timeout returns.
  auto [expired, c3] = with_timeout(parent, -1s);
  EXPECT_TRUE(expired.done());
  EXPECT_TRUE(is(*expired.err(), ErrDeadlineExceeded));
  (void)c1, (void)c2, (void)c3;
}

TEST(Context, OnCancelRunsOnceAndImmediatelyWhenDone) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> calls = 0;
  // The returned hook has to be kept: letting it go unregisters the callback, as
  // DroppedHookDoesNotRun shows.
  auto hook = ctx.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 0);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  // On an ended context on_cancel runs the callback before it returns, so the count goes from 1 to
  // 2 without another cancel.
  auto late = ctx.on_cancel([&] { ++calls; });
  EXPECT_EQ(calls, 2);
}

TEST(Context, DroppedHookDoesNotRun) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<int> calls = 0;
  {
    auto hook = ctx.on_cancel([&] { ++calls; });
  }
  cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, SleepReturnsEarlyOnCancel) {
  auto [ctx, cancel] = with_cancel(Context::background());
  // The cancel may land before or during the sleep below; both orders must give false well before
  // the 30s are up.
  std::jthread canceller([&] { cancel(); });
  auto start = SteadyClock::now();
  EXPECT_FALSE(ctx.sleep(30s));
  EXPECT_LT(SteadyClock::now() - start, 10s);
}

TEST(Context, ManyShortDeadlinesAllFire) {
  std::vector<ContextWithCancel> ctxs;
  // The timeouts cycle through 0 to 6ms, so a new deadline can be earlier than pending ones: i = 6
  // asks for 6ms, i = 7 for 0ms.
  for (int i = 0; i < 200; ++i) ctxs.push_back(with_timeout(Context::background(), 1ms * (i % 7)));
  for (auto& c : ctxs) {
    EXPECT_FALSE(c.ctx.sleep(10s));
    EXPECT_TRUE(is(*c.ctx.err(), ErrDeadlineExceeded));
  }
}

TEST(Wakeup, ManyNotifiesAreOneSignal) {
  Wakeup w;
  EXPECT_TRUE(w.notify());
  EXPECT_FALSE(w.notify());  // already pending: the receiver is busy
  EXPECT_FALSE(w.notify());
  EXPECT_TRUE(w.wait(Context::background()));
  EXPECT_FALSE(w.try_take());
  EXPECT_TRUE(w.notify());  // taken, so there is room again
  EXPECT_TRUE(w.try_take());
  EXPECT_FALSE(w.wait_for(Context::background(), 5ms));
}

TEST(Wakeup, WaitEndsOnCancelAndOnNotifyFromAnotherThread) {
  Wakeup w;
  auto [ctx, cancel] = with_cancel(Context::background());
  // The signal may come before the wait starts; it stays pending, so the wait still returns true.
  std::jthread notifier([&] { w.notify(); });
  EXPECT_TRUE(w.wait(ctx));
  std::jthread canceller([&] { cancel(); });
  EXPECT_FALSE(w.wait(ctx));
}

TEST(FakeClock, SleepersWakeWhenTimeIsAdvanced) {
  FakeClock clock;
  SystemTime start = clock.now();
  std::atomic<bool> woke = false;
  std::jthread sleeper([&] { woke = clock.sleep(Context::background(), 5min); });
  // Without this wait the clock could move first, and the sleeper would then count its five
  // minutes from the later time.
  ASSERT_TRUE(clock.await_sleepers(Context::background(), 1));
  clock.advance(4min);
  EXPECT_FALSE(woke);
  clock.advance(1min);
  // advance does not promise that the sleeping thread has already stored its result, so join
  // before reading woke.
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.now() - start, 5min);
}

TEST(FakeClock, SleepEndsOnCancel) {
  FakeClock clock;
  auto [ctx, cancel] = with_cancel(Context::background());
  std::jthread canceller([&] {
    clock.await_sleepers(Context::background(), 1);
    cancel();
  });
  EXPECT_FALSE(clock.sleep(ctx, 1h));
}

TEST(FakeClock, TimerContextEndsWhenTimeReachesIt) {
  FakeClock clock;
  auto timer = clock.with_timeout(Context::background(), 30s);
  // A pending timer context counts as a sleeper, which lets await_sleepers wait for timers as
  // well.
  EXPECT_EQ(clock.sleepers(), 1);
  clock.advance(29s);
  EXPECT_FALSE(timer.ctx.done());
  clock.advance(1s);
  EXPECT_TRUE(timer.ctx.done());
  EXPECT_EQ(clock.sleepers(), 0);
}

TEST(FakeClock, TimerWaitsOnAQueueAndStopsCountingOnceCancelled) {
  FakeClock clock;
  Wakeup w;
  std::atomic<bool> woke = false;
  std::jthread waiter([&] {
    auto timer = clock.with_timeout(Context::background(), 1min);
    woke = w.wait(timer.ctx);
    // A minute of fake time is still left here, so it is this cancel that takes the timer out of
    // the sleeper count.
    timer.cancel();
  });
  ASSERT_TRUE(clock.await_sleepers(Context::background(), 1));
  w.notify();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleepers(), 0);

  // A timer that fires ends the wait without a signal.
  std::jthread timedOut([&] {
    auto timer = clock.with_timeout(Context::background(), 1min);
    woke = w.wait(timer.ctx);
  });
  ASSERT_TRUE(clock.await_sleepers(Context::background(), 1));
  clock.advance(1min);
  timedOut.join();
  EXPECT_FALSE(woke);
}

TEST(FakeClock, TimerEndsWithItsParentAndAtOnceWithoutTime) {
  FakeClock clock;
  auto [parent, cancel] = with_cancel(Context::background());
  auto timer = clock.with_timeout(parent, 1h);
  cancel();
  EXPECT_TRUE(timer.ctx.done());
  EXPECT_EQ(clock.sleepers(), 0);
  // With a zero duration the context is done on return, without any call to advance.
  EXPECT_TRUE(clock.with_timeout(Context::background(), 0s).ctx.done());
}

TEST(RealClock, TimerContextEndsAfterItsDuration) {
  RealClock clock;
  auto timer = clock.with_timeout(Context::background(), 1ms);
  Wakeup w;
  EXPECT_FALSE(w.wait(timer.ctx));
  EXPECT_TRUE(timer.ctx.done());
}

}  // namespace
}  // namespace harbinet::base
