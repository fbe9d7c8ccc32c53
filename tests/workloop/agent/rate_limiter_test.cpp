// The request cap over a sliding minute, on a fake clock.
#include "workloop/agent/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;

class RateLimiterTest : public ::testing::Test {
 protected:
  // Starts a wait on its own task; the future holds the time the slot was taken.
  std::future<base::Result<base::SystemTime>> startWait(const base::Context& ctx) {
    return std::async(std::launch::async, [this, ctx]() -> base::Result<base::SystemTime> {
      if (auto st = limiter.wait(ctx); !st) return base::fail(st.error());
      return clock.now();
    });
  }

  // Waits until the pending wait sleeps on the clock.
  void awaitSleeper() {
    auto scope = base::with_timeout(base::Context::background(), 10s);
    ASSERT_TRUE(clock.await_sleepers(scope.ctx, 1));
  }

  base::SystemTime takeAt() {
    auto st = limiter.wait(base::Context::background());
    EXPECT_TRUE(st.has_value());
    return clock.now();
  }

  base::FakeClock clock;
  std::atomic<int64_t> cap = 2;
  rateLimiter limiter{[this] { return cap.load(); }, clock};
};

TEST_F(RateLimiterTest, ThirdRunInAMinuteWaitsForTheFirstToLeaveTheWindow) {
  const base::SystemTime first = takeAt();
  clock.advance(10s);
  takeAt();
  clock.advance(5s);

  auto third = startWait(base::Context::background());
  awaitSleeper();
  clock.advance(44s);  // first + 59s: still inside the window
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);
  clock.advance(1s);
  auto at = third.get();
  ASSERT_TRUE(at.has_value()) << at.error().message();
  EXPECT_EQ(*at, first + 60s);
}

TEST_F(RateLimiterTest, SlotsAreCountedByStartNotByLength) {
  // Each wait takes a slot at once while the window has room, however long the runs take.
  takeAt();
  takeAt();
  clock.advance(60s);  // both starts are now exactly a minute old: out of the window
  const base::SystemTime now = clock.now();
  EXPECT_EQ(takeAt(), now);
  EXPECT_EQ(takeAt(), now);
}

TEST_F(RateLimiterTest, EndedContextFailsAndTakesNoSlot) {
  takeAt();
  takeAt();
  auto scope = base::with_cancel(base::Context::background());
  auto waiting = startWait(scope.ctx);
  awaitSleeper();
  scope.cancel();
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::is(got.error(), base::ErrCanceled));

  // Had the cancelled wait taken a slot, the window would hold three starts now.
  clock.advance(60s);
  const base::SystemTime now = clock.now();
  EXPECT_EQ(takeAt(), now);
  EXPECT_EQ(takeAt(), now);
}

TEST_F(RateLimiterTest, AnEndedContextDoesNotGetAFreeSlot) {
  auto scope = base::with_cancel(base::Context::background());
  scope.cancel();
  EXPECT_FALSE(limiter.wait(scope.ctx).has_value());
}

// The cap follows the agent's record as heartbeats replace it.
TEST_F(RateLimiterTest, FollowsTheCurrentCap) {
  struct Case {
    std::string name;
    int64_t before;       // cap while three runs start, a second apart
    int64_t after;        // cap when the fourth asks
    base::Duration wait;  // how long the fourth waits
  };
  const Case cases[] = {
      {"raised: room at once", 3, 5, 0s},
      {"switched off: no cap", 3, 0, 0s},
      {"negative: no cap", 3, -1, 0s},
      {"unchanged: the oldest must leave", 3, 3, 57s},
      // Three starts in the window and room for one: all three must leave.
      {"lowered: enough of the recent ones must leave", 3, 1, 59s},
      {"switched on: the runs made without a cap count", 0, 2, 58s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::FakeClock fresh;
    std::atomic<int64_t> current = c.before;
    rateLimiter limits([&current] { return current.load(); }, fresh);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(limits.wait(base::Context::background()).has_value());
      fresh.advance(1s);
    }
    current = c.after;
    const base::SystemTime asked = fresh.now();
    auto fourth = std::async(std::launch::async, [&] {
      auto st = limits.wait(base::Context::background());
      EXPECT_TRUE(st.has_value());
      return fresh.now();
    });
    if (c.wait > 0s) {
      auto scope = base::with_timeout(base::Context::background(), 10s);
      ASSERT_TRUE(fresh.await_sleepers(scope.ctx, 1)) << "the fourth run never slept";
      fresh.advance(c.wait - 1s);
      EXPECT_EQ(fourth.wait_for(0s), std::future_status::timeout) << "went a second early";
      fresh.advance(1s);
    }
    EXPECT_EQ(fourth.get() - asked, c.wait);
  }
}

}  // namespace
}  // namespace harbinet::workloop
