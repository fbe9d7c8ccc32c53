#include "runner/shutdown.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "health/collector.h"
#include "testing/log_capture.h"

namespace harbinet::runner {
namespace {

using namespace std::chrono_literals;

// A watcher over a real signal queue, a fake clock for the drain time-out and the grace,
// and the two contexts pipeline mode hands it.
class ShutdownTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pthread_sigmask(SIG_SETMASK, nullptr, &savedMask_);
    base::block_signals();
  }
  void TearDown() override {
    watcher_.reset();
    pthread_sigmask(SIG_SETMASK, &savedMask_, nullptr);
  }

  void start(base::Duration drainTimeout = 60s) {
    watcher_.emplace(signals_, restart_, collector_, loop_.cancel, root_.cancel,
                     ShutdownOptions{.drainTimeout = drainTimeout,
                                     .clock = &clock_,
                                     .onGraceExpired = [this] { graceExpired_ = true; }});
  }

  // True once ctx ends, within a generous bound.
  static bool ends(const base::Context& ctx) { return !ctx.sleep(10s); }

  base::FakeClock clock_;
  base::SignalQueue signals_{{SIGINT, SIGTERM}, 2};
  base::Wakeup restart_;
  std::shared_ptr<health::Collector> collector_ =
      std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  base::ContextWithCancel root_ = base::with_cancel(base::Context::background());
  base::ContextWithCancel loop_ = base::with_cancel(root_.ctx);
  std::atomic<bool> graceExpired_ = false;
  std::optional<ShutdownWatcher> watcher_;
  sigset_t savedMask_;
};

TEST_F(ShutdownTest, FirstSignalDrainsSecondForces) {
  testing::LogCapture logs;
  start();
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(ends(loop_.ctx));
  EXPECT_EQ(collector_->HealthStatus(), "draining");
  EXPECT_FALSE(root_.ctx.done());
  EXPECT_EQ(logs.find("received signal, draining")->attrs.at("signal"), "terminated");

  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(ends(root_.ctx));
  EXPECT_EQ(collector_->HealthStatus(), "shutting_down");
  auto forced = logs.find("received second signal, forcing shutdown");
  ASSERT_TRUE(forced);
  EXPECT_EQ(forced->level, telemetry::Level::Warn);
  EXPECT_EQ(forced->attrs.at("signal"), "interrupt");
}

TEST_F(ShutdownTest, DrainThatNeverFinishesIsForcedAfterTheTimeOut) {
  testing::LogCapture logs;
  start(90s);
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(ends(loop_.ctx));
  ASSERT_TRUE(clock_.await_sleepers(base::Context::background(), 1));  // the drain timer
  clock_.advance(89s);
  EXPECT_FALSE(root_.ctx.done());
  clock_.advance(1s);
  ASSERT_TRUE(ends(root_.ctx));
  EXPECT_TRUE(logs.has(telemetry::Level::Warn, "drain timeout expired, forcing shutdown"));
  EXPECT_EQ(collector_->HealthStatus(), "shutting_down");
}

TEST_F(ShutdownTest, RestartRequestDrainsLikeASignal) {
  testing::LogCapture logs;
  start();
  restart_.notify();
  ASSERT_TRUE(ends(loop_.ctx));
  EXPECT_TRUE(logs.has(telemetry::Level::Info, "restart requested, draining"));
  EXPECT_EQ(collector_->HealthStatus(), "draining");
  // A signal during the drain forces, as it would after a signal.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(ends(root_.ctx));
}

TEST_F(ShutdownTest, ForcedShutdownThatHangsEndsAfterTheGrace) {
  start(10s);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(ends(loop_.ctx));
  ASSERT_TRUE(clock_.await_sleepers(base::Context::background(), 1));
  clock_.advance(10s);
  ASSERT_TRUE(ends(root_.ctx));
  ASSERT_TRUE(clock_.await_sleepers(base::Context::background(), 1));  // the grace
  clock_.advance(kForceGrace - 1ns);
  EXPECT_FALSE(graceExpired_);
  clock_.advance(1ns);
  // The grace callback runs on the watcher's task; leaving scope waits for it.
  watcher_.reset();
  EXPECT_TRUE(graceExpired_);
}

TEST_F(ShutdownTest, LeavingScopeStopsTheWatcherInAnyStage) {
  // Before any request: nothing is cancelled.
  start();
  watcher_.reset();
  EXPECT_FALSE(loop_.ctx.done());
  EXPECT_EQ(collector_->HealthStatus(), "idle");

  // During the drain: the pending timer does not hold the way out, and nothing forces.
  start(1h);
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(ends(loop_.ctx));
  watcher_.reset();
  EXPECT_FALSE(root_.ctx.done());
  EXPECT_FALSE(graceExpired_);
}

}  // namespace
}  // namespace harbinet::runner
