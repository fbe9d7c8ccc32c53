// One poll cycle at a time: heartbeat, stops and skips, refreshes, the tick and the walk
// over the roles.
#include <atomic>
#include <thread>

#include "base/duration.h"
#include "testing/log_capture.h"
#include "workloop/loop_fixture.h"

namespace harbinet::workloop {
namespace {

using namespace std::chrono_literals;
using Roles = std::vector<std::string>;
using telemetry::Level;

class PollCycle : public LoopTest {
 protected:
  // Sets an explicit priority order, so tests can rely on the walk going a, b, c.
  void startThreeRoles() {
    startPlatform({.stages = {Stage("a"), Stage("b"), Stage("c")},
                   .scheduling = {{"priority_order", {"a", "b", "c"}}},
                   .prompts = {Prompt("a"), Prompt("b"), Prompt("c")}});
  }
};

// A heartbeat sender standing in for the event stream.
class Sender final : public HeartbeatSender {
 public:
  // Both flags stay fixed for the life of the object. fails matters only once a frame is sent,
  // which lets a test have a stream that looks up but breaks on writing.
  explicit Sender(bool connected, bool fails = false) : connected_(connected), fails_(fails) {}
  bool Connected() const override { return connected_; }
  base::Status SendHeartbeat(const base::Context&, const base::json::RawJson& payload) override {
    // Recorded before the failure is returned, so a frame that failed still counts as attempted.
    payloads.push_back(payload.text);
    if (fails_) return base::fail("writing heartbeat frame: broken pipe");
    return {};
  }
  std::vector<std::string> payloads;

 private:
  bool connected_;
  bool fails_;
};

TEST_F(PollCycle, HeartbeatCarriesTheHealthReportThenTheTickRuns) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  // The collector reads the same fake clock as the loop, so times in the report do not depend on
  // how long the test takes.
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  auto loop = build(collector);
  ASSERT_TRUE(loop);
  // The cost of one tick, 0.25, is moved into the discovery total by the next line and has to come
  // out as discover_cost_usd in the report.
  LoopTestPeer::setTickCost(*loop, 0.25);
  loop->AccumulateDiscoverCost();
  for (int i = 0; i < 4; ++i) loop->RecordCardFailure("card-9");  // blocks it (3 attempts)
  // Drops the requests made during the build, so that log[0] below is the first request of the
  // cycle.
  sandbox_->clearRequests();

  EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Continue);
  EXPECT_EQ(tickedRoles(), Roles{"a"});
  // The tick found nothing, which raises the idle back-off from 0 to 1.
  EXPECT_EQ(loop->IdleBackoff(), 1u);

  // Reads what the platform stored, so the report is checked after it has gone through the request
  // and not inside the loop.
  json report = sandbox_->state()["agents"][0]["last_health_report"];
  EXPECT_EQ(report["status"], "idle");
  EXPECT_EQ(report["discover_cost_usd"], 0.25);
  ASSERT_EQ(report["blocked_cards"].size(), 1u) << report.dump();
  EXPECT_EQ(report["blocked_cards"][0]["card_id"], "card-9");
  // Failures go on being counted after the card is blocked: 4, not the limit of 3.
  EXPECT_EQ(report["blocked_cards"][0]["fail_count"], 4);
  // The clock has not moved since the last failure, so the whole cooldown of one hour is left.
  EXPECT_EQ(report["blocked_cards"][0]["cooldown_remaining"], "1h0m0s");
  EXPECT_EQ(report["config_errors"], json::array());
  // Heartbeat first, then the refreshes.
  json log = sandbox_->requests();
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0]["path"], "/api/agents/me/heartbeat");
  EXPECT_EQ(log[1]["path"], "/api/workspaces/acme/prompt-configs");
  EXPECT_EQ(log[2]["path"], "/api/agents/me/config");
}

TEST_F(PollCycle, HeartbeatGoesOverTheStreamWhenItIsUp) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto collector = std::make_shared<health::Collector>(30s, 30min, 0, &clock_);
  struct Case {
    std::string name;
    bool connected;
    bool fails;
    size_t restBeats;
    size_t frames;
    bool fellBack;
  };
  // restBeats counts heartbeats sent as requests and frames counts attempts on the stream. A
  // failed write shows up in both, as 1 and 1.
  const Case cases[] = {
      {"connected", true, false, 0, 1, false},
      {"disconnected", false, false, 1, 0, false},
      // A failed frame is sent again over REST in the same cycle.
      {"connected but the write fails", true, true, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto loop = build(collector);
    ASSERT_TRUE(loop);
    auto sender = std::make_shared<Sender>(c.connected, c.fails);
    loop->SetHeartbeatSender(sender);
    // A new name for each case, so a record left over from the case before cannot pass the check
    // below.
    sandbox_->patchAgent("agent-1", {{"name", "Renamed " + c.name}});
    sandbox_->clearRequests();
    testing::LogCapture logs;
    EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Continue);
    EXPECT_EQ(calls("POST", "/api/agents/me/heartbeat"), c.restBeats);
    ASSERT_EQ(sender->payloads.size(), c.frames);
    if (c.frames > 0) {
      EXPECT_EQ(json::parse(sender->payloads[0])["status"], "idle");
    }
    EXPECT_EQ(
        logs.has(Level::Warn, "heartbeat over the event stream failed — sending it over REST"),
        c.fellBack);
    EXPECT_FALSE(logs.has(Level::Warn, "heartbeat failed"));
    // A beat that went out (either way) brings the agent record up to date.
    EXPECT_EQ(client_->agent()->name, "Renamed " + c.name);
    // After a frame on the stream the agent record needs a request of its own. A heartbeat over
    // REST brings the record up to date without one, so that case expects 0.
    EXPECT_EQ(calls("GET", "/api/agents/me"), c.connected && !c.fails ? 1u : 0u);
  }
}

TEST_F(PollCycle, HeartbeatWithoutCollectorSendsNoReport) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  auto sender = std::make_shared<Sender>(true);
  loop->SetHeartbeatSender(sender);
  loop->pollCycle(live(), live());
  ASSERT_EQ(sender->payloads.size(), 1u);
  // Without a collector the frame is still sent, with an empty JSON object as its payload.
  EXPECT_EQ(sender->payloads[0], "{}");
}

TEST_F(PollCycle, FailedHeartbeatIsLoggedAndTheCycleGoesOn) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  // Fails the heartbeat request alone; the refreshes and the tick of the same cycle still get
  // their normal answers.
  sandbox_->addFault({{"path", "/api/agents/me/heartbeat"},
                      {"action", "respond"},
                      {"status", 500},
                      {"body", "{}"}});
  testing::LogCapture logs;
  EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Continue);
  EXPECT_TRUE(logs.has(Level::Warn, "heartbeat failed"));
  // A lost heartbeat costs no work: the role is ticked in the same cycle.
  EXPECT_EQ(tickedRoles(), Roles{"a"});
}

TEST_F(PollCycle, DeactivatedAgentStopsTheLoopBeforeAnyTick) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  // Changed after the build, so the loop has to learn of it from the heartbeat at the start of the
  // cycle.
  sandbox_->patchAgent("agent-1", {{"is_active", false}});
  testing::LogCapture logs;
  // Stop tells the caller to end the loop, whereas a skipped cycle returns Continue.
  EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Stop);
  EXPECT_TRUE(logs.has(Level::Warn, "agent deactivated remotely, shutting down"));
  EXPECT_TRUE(ticks().empty());
}

TEST_F(PollCycle, OpenEmptyOutputBreakerSkipsRefreshesAndTick) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  // Opens the breaker until 15 minutes from now on the fake clock.
  LoopTestPeer::haltEmptyLLM(*loop, clock_.now() + 15min);
  sandbox_->clearRequests();
  testing::LogCapture logs;
  EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Continue);
  EXPECT_TRUE(
      logs.has(Level::Warn,
               "empty-LLM circuit breaker open — skipping this cycle, will probe after cooldown"));
  EXPECT_TRUE(ticks().empty());
  // The heartbeat comes before the breaker check, so a halted agent still reports to the platform
  // while the config refresh is left out.
  EXPECT_EQ(calls("POST", "/api/agents/me/heartbeat"), 1u);
  EXPECT_EQ(calls("GET", "/api/agents/me/config"), 0u);

  // Lands exactly on the deadline, which already counts as over: the next cycle ticks again.
  clock_.advance(15min);
  EXPECT_EQ(loop->pollCycle(live(), live()), CycleOutcome::Continue);
  EXPECT_EQ(tickedRoles(), Roles{"a"});
}

TEST_F(PollCycle, FailedTickIsFollowedByTheFailureBackOff) {
  struct Case {
    json scheduling;
    base::Duration pause;
  };
  // A setting of 0 means the same as a missing one: both give the 5 s default, so a failing tick
  // is not retried without a pause.
  const Case cases[] = {
      {{{"min_failure_backoff_seconds", 60}}, 60s},
      {{{"min_failure_backoff_seconds", 0}}, 5s},
      {json::object(), 5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheduling.dump());
    startPlatform({.stages = {Stage("a")}, .scheduling = c.scheduling, .prompts = {Prompt("a")}});
    auto loop = build();
    ASSERT_TRUE(loop);
    script("a", {.error = "claim_card: keldra API error (HTTP 409)"});
    testing::LogCapture logs;
    // Written by the cycle's thread and read by this one, hence atomic.
    std::atomic<bool> done = false;
    // pollCycle does not return until the pause is over, and the pause waits on the fake clock, so
    // the cycle needs a thread of its own while this one moves the time.
    std::jthread cycle([&] {
      loop->pollCycle(live(), live());
      done = true;
    });
    // The clock may move only once the cycle is asleep on it. Moved earlier, the pause would start
    // from the later time and the steps below would not end it.
    ASSERT_TRUE(clock_.await_sleepers(live(), 1));
    auto pause = logs.find("enforcing post-failure backoff");
    ASSERT_TRUE(pause);
    EXPECT_EQ(pause->attrs.at("duration"), base::format_duration(c.pause));
    EXPECT_EQ(logs.find("tick failed")->attrs.at("error"),
              "claim_card: keldra API error (HTTP 409)");
    // Stops 1 ns short of the pause; the last nanosecond below is what completes it.
    clock_.advance(c.pause - 1ns);
    EXPECT_FALSE(done);
    clock_.advance(1ns);
    cycle.join();
    EXPECT_TRUE(done);
  }
}

TEST_F(PollCycle, FailureBackOffEndsWithTheLoopContext) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  auto loop = build();
  ASSERT_TRUE(loop);
  script("a", {.error = "boom"});
  // Only the loop's context is cancelled. The cycle's second context stays live, which shows that
  // the first one alone ends the pause.
  auto [loopCtx, drain] = base::with_cancel(live());
  std::jthread cycle([&] { loop->pollCycle(loopCtx, live()); });
  ASSERT_TRUE(clock_.await_sleepers(live(), 1));
  drain();
  cycle.join();  // returns without the clock moving
}

TEST_F(PollCycle, ScheduledWalkStopsAtTheFirstRoleWithWork) {
  startThreeRoles();
  // Covers the three kinds of entry: a has a token, b has no entry and c has an empty one.
  cfg_.Git.Tokens = {{"a", "token-a"}, {"c", ""}};
  auto loop = build();
  ASSERT_TRUE(loop);
  // Work at b ends the walk, so c is not ticked and two ticks are expected.
  script("b", Found());
  testing::LogCapture logs;
  loop->pollCycle(live(), live());
  auto seen = ticks();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].role, "a");
  EXPECT_EQ(seen[0].roleToken, "token-a");
  EXPECT_EQ(seen[1].role, "b");
  EXPECT_EQ(seen[1].roleToken, "");  // no token of its own: the last role's is cleared
  EXPECT_EQ(loop->CurrentStrategy()->Name(), "b");
  EXPECT_TRUE(loop->LastTickHadWork());
  // The scheduler and the loop must agree on the role that found work.
  EXPECT_EQ(loop->Scheduler()->CurrentRole(), "b");
}

TEST_F(PollCycle, ScheduledWalkWithoutWorkTriesEveryRoleOnceAndRestsThem) {
  startThreeRoles();
  auto loop = build();
  ASSERT_TRUE(loop);
  testing::LogCapture logs;
  loop->pollCycle(live(), live());
  EXPECT_EQ(tickedRoles(), (Roles{"a", "b", "c"}));
  std::vector<std::string> attempts;
  for (const auto& line : logs.lines()) {
    if (line.message == "fast-forward: no work for role, trying next") {
      EXPECT_EQ(line.level, Level::Debug);
      // Joins role and attempt number into one string, so that order and numbering are checked
      // together.
      attempts.push_back(line.attrs.at("role") + "#" + line.attrs.at("attempt"));
    }
  }
  // Attempts count from 1, and the line is logged for the last role too, although no role follows
  // it.
  EXPECT_EQ(attempts, (Roles{"a#1", "b#2", "c#3"}));
  // All three rest: the next walk starts over at the top of the order.
  script("a", Found());
  loop->pollCycle(live(), live());
  // tickedRoles() keeps the ticks of earlier cycles, so the second walk adds a single a: it found
  // work at once.
  EXPECT_EQ(tickedRoles(), (Roles{"a", "b", "c", "a"}));
}

TEST_F(PollCycle, DrainStopsTheWalkBeforeTheNextRole) {
  startThreeRoles();
  auto loop = build();
  ASSERT_TRUE(loop);
  auto [loopCtx, drain] = base::with_cancel(live());
  // Gives the loop the same context that pollCycle receives, so that one cancel reaches both.
  LoopTestPeer::setDrainSignal(*loop, loopCtx);
  // The drain begins while a is being ticked. That tick is allowed to finish, and the walk stops
  // before b.
  script("a", {.also = [d = drain](Loop&) { d(); }});
  testing::LogCapture logs;
  loop->pollCycle(loopCtx, live());
  EXPECT_EQ(tickedRoles(), Roles{"a"});
  auto halted = logs.find("drain under way — halting strategy walk, no new work will be reserved");
  ASSERT_TRUE(halted);
  // Of the three roles, b and c were not reached: 3 - 1 = 2.
  EXPECT_EQ(halted->attrs.at("strategies_skipped"), "2");

  // A drained loop reserves nothing at all.
  loop->pollCycle(loopCtx, live());
  // Still the one tick from the first cycle: the second cycle added none.
  EXPECT_EQ(tickedRoles(), Roles{"a"});
  EXPECT_TRUE(
      logs.has(Level::Info, "drain under way — skipping tick, no new work will be reserved"));
}

TEST_F(PollCycle, TickErrorInTheWalkEndsIt) {
  startThreeRoles();
  auto loop = build();
  ASSERT_TRUE(loop);
  script("a", {.error = "repository gone"});
  auto [loopCtx, drain] = base::with_cancel(live());
  // Ends the failure back-off once it has begun.
  std::jthread drainer([&, d = drain] {
    // Waits until the cycle is asleep in its pause; a cancel sent earlier could stop the walk
    // before the failure was handled.
    clock_.await_sleepers(live(), 1);
    d();
  });
  testing::LogCapture logs;
  // Runs on the test's own thread, and nothing here moves the fake clock, so the cancel from the
  // other thread is what lets this call return.
  loop->pollCycle(loopCtx, live());
  // An error ends the walk as found work does: b and c are not tried in this cycle.
  EXPECT_EQ(tickedRoles(), Roles{"a"});
  EXPECT_EQ(logs.find("tick failed")->attrs.at("error"), "repository gone");
}

TEST_F(PollCycle, SingleRoleTickSetsOrClearsTheRoleToken) {
  startPlatform({.stages = {Stage("a")}, .prompts = {Prompt("a")}});
  cfg_.Git.Tokens = {{"b", "token-b"}};
  auto loop = build();
  ASSERT_TRUE(loop);
  // Stands for the token of some other role. With no entry for a it has to be cleared before the
  // tick, or a would work under that token.
  git_->RoleToken = "left over";
  loop->pollCycle(live(), live());
  ASSERT_EQ(ticks().size(), 1u);
  EXPECT_EQ(ticks()[0].roleToken, "");
}

}  // namespace
}  // namespace harbinet::workloop
