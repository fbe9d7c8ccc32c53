// Loop mode's waits in-process: parks with back-off when nothing is actionable, the idle wait
// of keep-alive and its wake, the heartbeat's loop state, and the fallbacks for platforms
// that lack a route or a state.
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/log_capture.h"
#include "workloop/loopmode/loop_mode_fixture.h"

namespace harbinet::workloop::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Durations = std::vector<base::Duration>;

json loopWith(json more) {
  // No starvation_policy is set here, so the loop asks the platform for readiness before an
  // iteration and may park. A test that wants otherwise passes the policy in.
  json loop = {{"enabled", true},
               {"loop_prompt", "Keep the board moving."},
               {"max_iterations", 100},
               {"budget_usd", 100.0},
               {"max_consecutive_failures", 100},
               {"iteration_timeout_seconds", 60}};
  loop.update(more);
  return loop;
}

Durations durations(const std::vector<RecordedWait>& waits) {
  Durations out;
  for (const RecordedWait& w : waits) out.push_back(w.d);
  return out;
}

size_t countCalls(const std::vector<std::string>& calls, std::string_view part) {
  // Matches part of "METHOD target", so a path fragment counts whatever the method or the board.
  return std::ranges::count_if(
      calls, [&](const std::string& c) { return c.find(part) != std::string::npos; });
}

TEST_F(LoopModeTest, NothingActionableParksWithBackOff) {
  struct Case {
    std::string name;
    int64_t delay;
    Durations want;
  };
  // With a delay of 30 the waits double until 480s would pass ten times the base, and then stay at
  // 300s.
  const Case cases[] = {
      {"doubling from the base delay up to ten times it", 30, {30s, 60s, 120s, 240s, 300s, 300s}},
      // A board without a delay still waits: one second, doubling, capped at ten.
      {"a board without a delay", 0, {1s, 2s, 4s, 8s, 10s, 10s}},
  };
  // b2's loop: b2 holds one blocked card and nothing else, so nothing is ever actionable.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's setLoop configures b1, so b2's loop goes to the sandbox directly. A null
    // answer would mean that no loop was stored.
    ASSERT_FALSE(
        sandbox_->setLoop("b2", loopWith({{"iteration_delay_seconds", c.delay}})).is_null());
    waits_.clear();
    // A parked loop has no end of its own: no iteration runs, so no rail is reached. The sixth
    // wait stops it.
    maxWaits_ = 6;
    ::harbinet::testing::LogCapture logs;
    LoopMode m = mode();
    m.boardID = "b2";
    ASSERT_TRUE(run(m));
    EXPECT_EQ(durations(waits_), c.want);
    // Parking happens before the agent is asked, so an idle board costs no provider call.
    EXPECT_TRUE(provider_->calls().empty());
    auto parked = logs.find("loop mode: parked — nothing actionable");
    ASSERT_TRUE(parked);
    // The line found is that of the first park; the cycle number starts at 1.
    EXPECT_EQ(parked->attrs.at("parked_cycles"), "1");
  }
  json report = lastHealthReport();
  EXPECT_EQ(report["loop_board_id"], "b2");
  EXPECT_EQ(report["loop_state"], "parked");
  // The reason is built from the readiness counts: one blocked card, and the zero awaiting merge
  // is not mentioned.
  EXPECT_EQ(report["loop_park_reason"], "nothing actionable: 1 blocked");
  EXPECT_FALSE(report["loop_parked_since"].get<std::string>().empty());
  // The blocked card shows up in the park reason only. The list itself stays an empty array, not
  // null.
  EXPECT_EQ(report["blocked_cards"], json::array());
}

TEST_F(LoopModeTest, OutcomeParksUnlessAlwaysRun) {
  struct Case {
    std::string policy;
    Durations want;
    std::string state;
  };
  // The same outcome leads to two behaviours. Under the default policy nothing_ready parks, and
  // the waits double from 10s; under always_run the outcome changes nothing and each wait is the
  // plain delay.
  const Case cases[] = {
      {"", {10s, 20s, 40s}, "parked"},
      // always_run never asks for readiness and never parks.
      {"always_run", {10s, 10s, 10s}, "ticking"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("policy " + c.policy);
    provider_ = std::make_shared<LoopProvider>();
    // One answer serves all three iterations, since the provider repeats it.
    provider_->pushOutcome("nothing_ready", "queue empty");
    setLoop(loopWith({{"iteration_delay_seconds", 10}, {"starvation_policy", c.policy}}));
    // The request log is emptied after the setup, so the readiness count below covers this run
    // alone.
    sandbox_->clearRequests();
    waits_.clear();
    maxWaits_ = 3;
    ASSERT_TRUE(run(mode()));
    EXPECT_EQ(durations(waits_), c.want);
    // Readiness lets each iteration start here; it is the agent's answer that parks the loop
    // afterwards. So each of the three waits follows a paid iteration.
    EXPECT_EQ(provider_->calls().size(), 3u);
    const auto made = calls();
    EXPECT_EQ(countCalls(made, "/loop/readiness"), c.policy.empty() ? 3u : 0u);
    json report = lastHealthReport();
    EXPECT_EQ(report["loop_state"], c.state);
    if (c.state == "parked") {
      // The reason names the session's report, which tells this park from one caused by readiness.
      EXPECT_EQ(report["loop_park_reason"], "session reported nothing_ready");
    }
  }
}

TEST_F(LoopModeTest, ReadinessNotServedFallsBackToAlwaysRun) {
  setLoop(loopWith({{"max_iterations", 3}}));
  // A plain-text 404 is what a server without the route answers. The fault lasts for 100 requests,
  // so the single readiness call counted below comes from the loop giving up asking, not from the
  // fault running out.
  sandbox_->addFault({{"path", "/api/workspaces/acme/boards/b1/loop/readiness"},
                      {"action", "respond"},
                      {"status", 404},
                      {"body", "404 page not found"},
                      {"content_type", "text/plain"},
                      {"times", 100}});
  provider_->pushOutcome("worked", "ok");
  sandbox_->clearRequests();
  ::harbinet::testing::LogCapture logs;
  ASSERT_TRUE(run(mode()));
  EXPECT_EQ(provider_->calls().size(), 3u);
  // Three iterations but one question: the fallback holds for the rest of the run.
  EXPECT_EQ(countCalls(calls(), "/loop/readiness"), 1u);
  EXPECT_TRUE(logs.has(telemetry::Level::Warn,
                       "loop mode: backend does not serve /loop/readiness — falling back to "
                       "always_run"));
}

TEST_F(LoopModeTest, KeepAliveWaitsForTheLoopToBeEnabled) {
  // The loop starts switched off, which without keepAlive would end the run at once. The limit of
  // one iteration ends it after the loop is switched on.
  setLoop(loopWith({{"enabled", false}, {"disabled_reason", "weekend"}, {"max_iterations", 1}}));
  // The callback runs inside the wait, so it can look at what the platform shows meanwhile and
  // change the board before the loop reads it again.
  onWait_ = [this](size_t n, base::Duration) {
    if (n == 1) {
      // Still disabled: the idle report is on the platform while the runner waits.
      json report = lastHealthReport();
      EXPECT_EQ(report["loop_state"], "idle_waiting");
      EXPECT_EQ(report["loop_park_reason"], "weekend");
      return LoopWaitEnd::Elapsed;
    }
    // The operator switches the loop on; the event stream's wake ends the wait.
    setLoop(loopWith({{"max_iterations", 1}}));
    // The third wait, the delay after the iteration, also takes this branch. It stores the same
    // loop again, and the iteration already done still counts against the limit.
    return LoopWaitEnd::Woken;
  };
  provider_->pushOutcome("worked", "ok");
  LoopMode m = mode();
  m.keepAlive = true;
  m.wake = &wake_;
  ::harbinet::testing::LogCapture logs;
  ASSERT_TRUE(run(m));
  // Two idle waits (the event stream's wake ends the second), then the iteration's delay
  // before the iteration rail stops the loop.
  ASSERT_EQ(waits_.size(), 3u);
  // Idle waits have their own back-off: they start at 30s although the board sets no delay, and an
  // elapsed wait doubles the next.
  EXPECT_EQ(waits_[0].d, 30s);
  EXPECT_EQ(waits_[1].d, 60s);
  EXPECT_TRUE(waits_[0].withWake && waits_[1].withWake);
  EXPECT_EQ(waits_[2].d, 1s);
  // The delay after an iteration is not tied to the wake; only the idle waits are.
  EXPECT_FALSE(waits_[2].withWake);
  EXPECT_EQ(provider_->calls().size(), 1u);
  // The rail's reason has replaced "weekend", so the stop came from the iteration and not from the
  // old switch-off.
  EXPECT_EQ(loopState()["disabled_reason"], "max_iterations reached (1)");
  EXPECT_TRUE(
      logs.has(telemetry::Level::Info, "loop mode: idle — waiting for the loop to be re-enabled"));
  // Re-enabled after an idle wait, the loop seeds its continuity again.
  EXPECT_TRUE(logs.has(telemetry::Level::Info, "loop mode: continuity seeded"));
}

TEST_F(LoopModeTest, PlatformWithoutIdleStateGetsParked) {
  setLoop(loopWith({{"enabled", false}, {"legacy_loop_states", true}}));
  maxWaits_ = 3;
  // Checked during each wait, the first included: the refused report must be followed by an
  // accepted one before the loop starts waiting.
  onWait_ = [this](size_t, base::Duration) {
    EXPECT_EQ(lastHealthReport()["loop_state"], "parked");
    return LoopWaitEnd::Elapsed;
  };
  LoopMode m = mode();
  // No wake is handed over here, so the idle waits end by time alone.
  m.keepAlive = true;
  sandbox_->clearRequests();
  ::harbinet::testing::LogCapture logs;
  ASSERT_TRUE(run(m));
  EXPECT_EQ(waits_.size(), 3u);
  EXPECT_TRUE(logs.has(telemetry::Level::Warn,
                       "loop mode: backend rejected loop_state=idle_waiting — reporting parked for "
                       "the rest of this run"));
  // One refused idle report, then parked reports only: three idle cycles, four heartbeats.
  size_t idle = 0, beats = 0;
  for (const json& e : sandbox_->requests()) {
    if (e["target"] != "/api/agents/me/heartbeat") continue;
    ++beats;
    if (e["body"].get<std::string>().find("idle_waiting") != std::string::npos) ++idle;
  }
  EXPECT_EQ(idle, 1u);
  // The first cycle sends two heartbeats, the refused one and its replacement; the second and
  // third send one each: 2 + 1 + 1 = 4.
  EXPECT_EQ(beats, 4u);
  // The board gives no disabled_reason, so the report falls back to this fixed text.
  EXPECT_EQ(lastHealthReport()["loop_park_reason"], "loop disabled on the board");
}

TEST_F(LoopModeTest, OffSwitchChecksAtStart) {
  struct Case {
    std::string name;
    json tools;
    bool faultPatch;
    std::string warning;
    // The number of state writes with enabled true. Without the grant there is nothing to try out,
    // so no probe is sent.
    size_t probes;
  };
  // Whether the tool can be called is found out by writing the state the loop already has,
  // enabled, so a successful probe changes nothing. A missing grant or a refused probe only warns;
  // the loop still runs, with its rails as the stop.
  const Case cases[] = {
      {"not granted", json::array({"mcp__keldra__search_cards"}), false,
       "loop mode: the board's tool allowlist does not grant mcp__keldra__set_board_loop — the "
       "loop cannot self-disable, so a safety rail (max_iterations or budget_usd) will be the only "
       "stop",
       0},
      {"granted but not callable", json::array({"mcp__keldra__set_board_loop"}), true,
       "loop mode: mcp__keldra__set_board_loop is allowlisted but NOT callable by this session's "
       "identity — the loop cannot self-disable, so a safety rail (max_iterations or budget_usd) "
       "will be the only stop",
       1},
      {"granted and callable", json::array({"mcp__keldra__set_board_loop"}), false, "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setLoop(
        loopWith({{"tools", c.tools}, {"max_iterations", 1}, {"starvation_policy", "always_run"}}));
    provider_->pushOutcome("worked", "ok");
    // A fault of an earlier case must not answer this case's state writes.
    sandbox_->clearFaults();
    if (c.faultPatch) {
      sandbox_->addFault({{"method", "PATCH"},
                          {"path", "/api/workspaces/acme/boards/b1/loop/state"},
                          {"action", "respond"},
                          {"status", 403},
                          {"body", R"({"error": "forbidden", "error_code": "forbidden"})"}});
    }
    sandbox_->clearRequests();
    ::harbinet::testing::LogCapture logs;
    ASSERT_TRUE(run(mode()));
    size_t reaffirmed = 0;
    for (const json& e : sandbox_->requests()) {
      // The method is tested first because requests without a body would make the parse throw. The
      // write that stops the loop carries enabled false and is not counted.
      if (e["method"] == "PATCH" &&
          json::parse(e["body"].get<std::string>()).value("enabled", false)) {
        ++reaffirmed;
      }
    }
    EXPECT_EQ(reaffirmed, c.probes);
    std::vector<std::string> warned;
    for (const auto& line : logs.lines()) {
      // Other warnings may occur in the run; only those that name the tool are collected.
      if (line.level == telemetry::Level::Warn &&
          line.message.find("set_board_loop") != std::string::npos) {
        warned.push_back(line.message);
      }
    }
    // Comparing the whole list also rules out a repeated warning, and in the last case any warning
    // about the tool.
    EXPECT_EQ(warned,
              c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning});
  }
}

}  // namespace
}  // namespace harbinet::workloop::testing
