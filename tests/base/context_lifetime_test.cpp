// Lifetimes around contexts: callbacks that drop the contexts they run for, durations too
// large to add to a clock, and contexts that are still alive when the process exits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/wakeup.h"

namespace harbinet::base {
namespace {

using namespace std::chrono_literals;

// A callback may drop the last handles on the context it runs for: the owner of a task
// often tears the task's state down when the task is cancelled.
TEST(ContextLifetime, CallbackMayDropItsOwnContext) {
  auto owner = std::make_unique<ContextWithCancel>(with_cancel(Context::background()));
  bool ran = false;
  CancelHook other = owner->ctx.on_cancel([] {});
  CancelHook self;
  self = owner->ctx.on_cancel([&] {
    ran = true;
    other.reset();
    owner.reset();  // the cancel function running this callback goes with it
    self.reset();   // a callback may remove itself
  });
  owner->cancel();
  EXPECT_TRUE(ran);
}

// The same through a parent: cancelling the root reaches the grandchild through the child,
// and the grandchild's callback drops both of them.
TEST(ContextLifetime, CallbackMayDropTheChainThatReachedIt) {
  auto [root, cancelRoot] = with_cancel(Context::background());
  auto child = std::make_unique<ContextWithCancel>(with_cancel(root));
  CancelHook sibling = child->ctx.on_cancel([] {});
  auto grandchild = std::make_unique<ContextWithCancel>(with_cancel(child->ctx));
  bool ran = false;
  CancelHook hook = grandchild->ctx.on_cancel([&] {
    ran = true;
    grandchild.reset();
    sibling.reset();
    child.reset();
  });
  cancelRoot();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(root.done());
}

// Threads cancelling a parent while others make and drop children of it, each with a hook.
TEST(ContextLifetime, ConcurrentCancelAndDropStress) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancelParent] = with_cancel(Context::background());
    std::atomic<int> fired = 0;
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&, parent = parent] {
        for (int i = 0; i < 20; ++i) {
          auto child = with_timeout(parent, 1ms * (i % 3));
          CancelHook hook = child.ctx.on_cancel([&] { ++fired; });
          if (i % 2 == 0) child.cancel();
        }
      });
    }
    cancelParent();
    workers.clear();
    EXPECT_TRUE(parent.done());
  }
}

// The end of a context is seen the same way from every thread: err() never runs ahead of
// done(), and once a cancel function returns the context is done, even while another
// thread is cancelling it at the same moment.
TEST(ContextLifetime, EndIsSeenConsistently) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = with_cancel(Context::background());
    std::atomic<bool> go = false;
    std::atomic<bool> doneAfterCancel[2] = {false, false};
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 2; ++i) {
      cancellers.emplace_back([&, i, ctx = ctx, cancel = cancel] {
        while (!go.load()) {
        }
        cancel();
        doneAfterCancel[i] = ctx.done();
      });
    }
    go = true;
    for (;;) {
      const bool hasErr = ctx.err().has_value();
      const bool isDone = ctx.done();
      if (!hasErr) continue;
      ASSERT_TRUE(isDone) << "round " << round;
      break;
    }
    cancellers.clear();
    ASSERT_TRUE(doneAfterCancel[0] && doneAfterCancel[1]) << "round " << round;
  }
}

// Duration::max() is how callers say "no limit"; adding it to the current time must not
// wrap around into the past.
TEST(ContextLifetime, HugeDurationsMeanNoLimit) {
  auto [forever, cancelForever] = with_timeout(Context::background(), Duration::max());
  EXPECT_FALSE(forever.done());
  ASSERT_TRUE(forever.remaining().has_value());
  EXPECT_GT(*forever.remaining(), 24h * 365 * 100);
  cancelForever();

  FakeClock fake;
  Wakeup wakeup;
  struct Case {
    const char* name;
    std::function<bool(const Context&)> wait;
  };
  const Case cases[] = {
      {"Context::sleep", [](const Context& ctx) { return ctx.sleep(Duration::max()); }},
      {"Wakeup::wait_for",
       [&](const Context& ctx) { return wakeup.wait_for(ctx, Duration::max()); }},
      {"FakeClock::sleep", [&](const Context& ctx) { return fake.sleep(ctx, Duration::max()); }},
  };
  for (const auto& c : cases) {
    // Only the context's end may stop the wait, and then the wait reports it.
    auto [ctx, cancel] = with_timeout(Context::background(), 50ms);
    EXPECT_FALSE(c.wait(ctx)) << c.name;
    EXPECT_TRUE(ctx.done()) << c.name;
    cancel();
  }
}

// Both clocks agree that a sleep on an ended context reports the end, whatever the length.
TEST(ContextLifetime, ClocksAgreeOnEndedContexts) {
  RealClock real;
  FakeClock fake;
  auto [ended, cancel] = with_cancel(Context::background());
  cancel();
  for (Clock* clock : {static_cast<Clock*>(&real), static_cast<Clock*>(&fake)}) {
    for (Duration d : {Duration::zero(), Duration(-1s), Duration(1ms)}) {
      EXPECT_FALSE(clock->sleep(ended, d)) << (clock == &real ? "real " : "fake ") << d.count();
    }
    EXPECT_TRUE(clock->sleep(Context::background(), Duration::zero()));
  }
}

// Constructed before main, so destroyed after everything main's code brought into being.
std::optional<Context> gContextAliveAtExit;

// A timed context that is still held when the process exits is released after the deadline
// machinery's own statics are gone.
TEST(ContextLifetimeDeathTest, TimedContextMayOutliveMain) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        gContextAliveAtExit = with_timeout(Context::background(), 1h).ctx;
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace harbinet::base
