// Run: when cycles happen (timer, wake-ups, productive self-wakes) and how it ends.
#include <atomic>
#include <thread>

#include "workloop/loop_fixture.h"
#include "testing/log_capture.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using telemetry::Level;

// Runs a loop on its own task; the test drives time and wake-ups and watches the ticks.
class RunTest : public LoopTest {
 protected:
  void TearDown() override { stop(); }

  // The fixture keeps the loop, so that it outlives the task running it: TearDown stops
  // that task before the members go.
  Loop* build() {
    loops_.push_back(LoopTest::build());
    return loops_.back().get();
  }

  void run(Loop& loop) {
    runner_ = std::jthread([this, &loop] {
      status_ = loop.Run(loopScope_.ctx, live());
      finished_ = true;
    });
  }
  // Waits until the loop is parked on its timer (or another wait on the clock).
  void parked() { ASSERT_TRUE(clock_.await_sleepers(live(), 1)); }
  // Waits until the loop has ticked n times in all and is parked again.
  void ticked(size_t n) {
    for (int i = 0; i < 10000 && ticks().size() < n; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(ticks().size(), n);
    parked();
  }
  void stop() {
    loopScope_.cancel();
    if (runner_.joinable()) runner_.join();
  }

  void startOneRole() { startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}}); }

  std::vector<std::unique_ptr<Loop>> loops_;
  base::ContextWithCancel loopScope_ = base::with_cancel(live());
  std::jthread runner_;
  std::atomic<bool> finished_ = false;
  base::Status status_;
};

TEST_F(RunTest, TimerPollsAndStretchesWhileIdle) {
  startOneRole();
  auto loop = build();
  ASSERT_TRUE(loop);
  run(*loop);
  ticked(1);  // the first cycle runs at once; the timer started before it, at 30 s
  clock_.advance(30s);
  ticked(2);
  // Two idle ticks: 30 s doubled twice.
  clock_.advance(119s);
  parked();  // still on the same timer: nothing fired
  EXPECT_EQ(ticks().size(), 2u);
  clock_.advance(1s);
  ticked(3);
  // Then 240 s, and 300 s at the ceiling from there on.
  size_t n = 3;
  for (base::Duration wait : {240s, 300s, 300s}) {
    clock_.advance(wait - 1ns);
    parked();
    EXPECT_EQ(ticks().size(), n);
    clock_.advance(1ns);
    ticked(++n);
  }
  EXPECT_EQ(loop->IdleBackoff(), 6u);
}

TEST_F(RunTest, WakeUpPollsAtOnceWithTheBackOffReset) {
  startOneRole();
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  run(*loop);
  ticked(1);
  clock_.advance(30s);
  ticked(2);
  ASSERT_EQ(loop->IdleBackoff(), 2u);
  EXPECT_TRUE(loop->TriggerPoll.notify());
  ticked(3);
  EXPECT_EQ(ticks()[2].idleBackoff, 0u);  // reset before the cycle
  EXPECT_TRUE(logs.has(Level::Info, "poll triggered via event"));
  // The timer was reset to the base interval at the wake-up.
  clock_.advance(30s);
  ticked(4);
}

TEST_F(RunTest, ProductiveTicksWakeTheLoopAtMostEveryThreeSeconds) {
  startOneRole();
  script("a", Found());
  auto loop = build();
  ASSERT_TRUE(loop);
  run(*loop);
  // The first find wakes the loop at once; the second finds the wake too recent.
  ticked(2);
  clock_.advance(29s);
  EXPECT_EQ(ticks().size(), 2u);
  clock_.advance(1s);  // the timer: a cycle, and 30 s after the last wake, a wake again
  ticked(4);
}

TEST_F(RunTest, CycleWithoutATickDoesNotKeepWakingTheLoop) {
  startOneRole();
  // The first tick finds work and trips the breaker: later cycles do no tick at all.
  script("a", {.found = true,
               .also = [this](Loop& l) { LoopTestPeer::haltEmptyLLM(l, clock_.now() + 1h); }});
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  auto skipped = [&] {
    size_t n = 0;
    for (const auto& line : logs.lines()) {
      n += line.message ==
           "empty-LLM circuit breaker open — skipping this cycle, will probe after cooldown";
    }
    return n;
  };
  auto skippedAtLeast = [&](size_t n) {
    for (int w = 0; w < 10000 && skipped() < n; ++w) std::this_thread::sleep_for(1ms);
    parked();
  };
  run(*loop);
  // The find wakes the loop once; that cycle skips its tick.
  skippedAtLeast(1);
  // From then on the timer alone: one cycle per 30 s, with no extra wake after each.
  for (size_t i = 2; i <= 4; ++i) {
    clock_.advance(30s);
    skippedAtLeast(i);
  }
  EXPECT_EQ(ticks().size(), 1u);
  EXPECT_EQ(skipped(), 4u);
}

TEST_F(RunTest, DrainEndsTheWaitWithoutAnotherCycle) {
  startOneRole();
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  run(*loop);
  ticked(1);
  loopScope_.cancel();
  loop->TriggerPoll.notify();  // pending together with the drain: the drain wins
  runner_.join();
  EXPECT_TRUE(status_.has_value());
  auto stopped = logs.find("work loop stopped");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->attrs.at("reason"), "context canceled");
  EXPECT_EQ(ticks().size(), 1u);
}

// Without a stage that parks cards for approval there is nothing to restore: the refreshes
// come first, then the heartbeat.
TEST_F(RunTest, StartsWithRefreshes) {
  startOneRole();
  auto loop = build();
  ASSERT_TRUE(loop);
  sandbox_->clearRequests();
  testing::LogCapture logs;
  run(*loop);
  ticked(1);
  auto starting = logs.find("work loop starting");
  ASSERT_TRUE(starting);
  EXPECT_EQ(starting->attrs.at("workspace"), "acme");
  EXPECT_EQ(starting->attrs.at("poll_interval"), "30s");
  json log = sandbox_->requests();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/workspaces/acme/prompt-configs");
  EXPECT_EQ(log[1]["path"], "/api/agents/me/config");
  EXPECT_EQ(log[2]["path"], "/api/agents/me/heartbeat");
}

TEST_F(RunTest, AgentStateAtStartDecides) {
  struct Case {
    std::string name;
    json agent;
    std::optional<std::string> error;
    std::string warning;
  };
  const Case cases[] = {
      {"deactivated", {{"is_active", false}}, std::nullopt, "agent is deactivated, exiting"},
      {"another workspace",
       {{"allowed_workspaces", {"other", "third"}}},
       R"(agent not authorized for workspace "acme" (allowed: [other third]))",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startOneRole();
    auto loop = build();
    ASSERT_TRUE(loop);
    // The platform changes its mind after the loop was built; the client learns it.
    ASSERT_FALSE(sandbox_->patchAgent("agent-1", c.agent).is_null());
    ASSERT_TRUE(client_->Heartbeat(live()));
    testing::LogCapture logs;
    base::Status st = loop->Run(live(), live());
    EXPECT_EQ(st.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(st.error().message(), *c.error);
    }
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.has(Level::Warn, c.warning));
    }
    EXPECT_TRUE(ticks().empty());
  }
}

TEST_F(RunTest, RemoteDeactivationEndsRunWithoutError) {
  startOneRole();
  auto loop = build();
  ASSERT_TRUE(loop);
  run(*loop);
  ticked(1);
  sandbox_->patchAgent("agent-1", {{"is_active", false}});
  clock_.advance(30s);
  runner_.join();
  EXPECT_TRUE(status_.has_value());
  EXPECT_EQ(ticks().size(), 1u);
}

}  // namespace
}  // namespace harbinet::workloop
