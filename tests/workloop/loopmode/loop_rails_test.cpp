// Loop mode's rails in-process: each one switches the board's loop off on the platform with
// its reason (and code, where it has one) and ends Run with success.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/log_capture.h"
#include "workloop/loopmode/loop_mode_fixture.h"

namespace harbinet::workloop::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A loop that runs whatever the board holds and has no limit but the ones a case sets.
json openLoop(json more) {
  // The limits of 100 lie far above what a case reaches, so the rail a case lowers is the one that
  // fires. The policy always_run keeps the readiness of the board's cards out of the picture.
  json loop = {{"enabled", true},
               {"loop_prompt", "Work on board {{.BoardID}}, iteration {{.Iteration}}."},
               {"max_iterations", 100},
               {"budget_usd", 100.0},
               {"max_consecutive_failures", 100},
               {"iteration_timeout_seconds", 60},
               {"starvation_policy", "always_run"}};
  // Keys in more win over these defaults, and keys missing here, such as prior_iterations or
  // completion_query, are added. The merge is shallow: a nested object replaces the old value as a
  // whole.
  loop.update(more);
  return loop;
}

// Each case runs a whole loop from a fresh platform and then reads the stored loop state, so it
// checks what the loop wrote to the board and not only how Run returned.
TEST_F(LoopModeTest, EachRailSwitchesTheLoopOffWithItsReason) {
  struct Case {
    std::string name;
    json loop;
    std::function<void(LoopProvider&)> script;
    // Counts the provider's calls in this run. It leaves out prior_iterations, and it is 0 where a
    // rail stops the loop before an agent is asked.
    size_t iterations;
    std::string reason;
    // Rails without a code store the empty string, not null: the comparison below would fail on
    // null.
    std::string code;
    // A null here also matches a state without the key, because operator[] on a non-const json
    // object inserts null for a missing key.
    json params;
  };
  // The history counts differently for the two limits. With 5 prior iterations and max_iterations
  // 3, three more still run, so that limit covers this run alone. Prior spend does count: 9.50 +
  // 0.75 = 10.25, which passes 10.00 after one iteration. A single scripted answer is enough for
  // several iterations because the provider repeats its last one.
  const Case cases[] = {
      {"iteration limit, numbered after the history",
       {{"max_iterations", 3}, {"prior_iterations", 5}},
       [](LoopProvider& p) { p.pushOutcome("worked", "ok"); },
       3,
       "max_iterations reached (3)",
       "max_iterations_reached",
       {{"max_iterations", 3}}},
      {"budget, seeded from the history's spend",
       {{"budget_usd", 10.0}, {"prior_spent_usd", 9.5}},
       [](LoopProvider& p) { p.pushOutcome("worked", "ok", 0.75); },
       1,
       "budget_usd exhausted ($10.25 of $10.00)",
       "budget_exhausted",
       {{"budget_usd", 10.0}, {"spent_usd", 10.25}}},
      {"consecutive failures",
       {{"max_consecutive_failures", 2}},
       [](LoopProvider& p) { p.push([](const base::Context&) { return failedRun(1); }); },
       2,
       "2 consecutive failed iterations",
       "consecutive_failures",
       {{"count", 2}}},
      {"an answer with no text and no output tokens is a failure",
       {{"max_consecutive_failures", 1}},
       [](LoopProvider& p) {
         // Exit code 0 and no error look like success, but the output is empty and the output
         // tokens are zero, which iterationFailed treats as a failure.
         p.push([](const base::Context&) {
           return llm::Execution{.result = llm::Result{.ExitCode = 0}, .error = std::nullopt};
         });
       },
       1,
       "1 consecutive failed iterations",
       "consecutive_failures",
       {{"count", 1}}},
      {"blocked on a human twice in a row; a worked iteration between resets the streak",
       {{"max_blocked_on_human", 2}},
       [](LoopProvider& p) {
         // The streak runs 1, 0, 1, 2 over these four answers, so the limit of 2 is met at the
         // fourth. Without the reset it would be met at the third.
         p.pushOutcome("blocked_on_human", "needs keys");
         p.pushOutcome("worked", "ok");
         p.pushOutcome("blocked_on_human", "needs keys");
         // The stored reason quotes the summary of the last blocked iteration, with the
         // surrounding blanks trimmed.
         p.pushOutcome("blocked_on_human", "  still needs the deploy keys  ");
       },
       4,
       "2 consecutive iterations reported blocked_on_human: still needs the deploy keys",
       "",
       nullptr},
      {"the agent reports the objective complete",
       {{"prior_iterations", 1}},
       [](LoopProvider& p) { p.pushOutcome("objective_complete", "all shipped"); },
       1,
       "run complete (reported by iteration 2): all shipped",
       "",
       nullptr},
      {"the completion query finds nothing before the first iteration",
       {{"completion_query", {{"label", "shipped"}, {"exclude_column_type", "done"}}}},
       [](LoopProvider&) {},
       0,
       "run complete: completion_query returned 0 (shipped)",
       "",
       nullptr},
      {"objective complete while the completion query still finds a card is a failure",
       {{"completion_query", {{"label", "goal"}, {"exclude_column_type", "done"}}},
        {"max_consecutive_failures", 1}},
       [](LoopProvider& p) { p.pushOutcome("objective_complete", "done, I think"); },
       1,
       "1 consecutive failed iterations",
       "consecutive_failures",
       {{"count", 1}}},
      {"no limit of zero: max_iterations 0 stops before the first iteration",
       {{"max_iterations", 0}},
       [](LoopProvider&) {},
       0,
       "max_iterations reached (0)",
       "max_iterations_reached",
       {{"max_iterations", 0}}},
      {"a platform without structured reasons takes the plain form",
       {{"max_iterations", 1}, {"legacy_state_write", true}},
       [](LoopProvider& p) { p.pushOutcome("worked", "ok"); },
       1,
       "max_iterations reached (1)",
       "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    restartSandbox();
    // A new provider drops the previous case's queue, its repeated last answer and its recorded
    // calls. It has to be in place before the script fills it.
    provider_ = std::make_shared<LoopProvider>();
    c.script(*provider_);
    setLoop(openLoop(c.loop));
    // The recorder belongs to the fixture, which lives through all cases of this test, so waits
    // would otherwise add up.
    waits_.clear();

    base::Status st = run(mode());
    // A rail is a regular end of the loop, so success is expected even after failed iterations. A
    // failed assertion here ends the remaining cases too.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(provider_->calls().size(), c.iterations);
    json state = loopState();
    EXPECT_EQ(state["enabled"], false);
    EXPECT_EQ(state["disabled_reason"], c.reason);
    EXPECT_EQ(state["reason_code"], c.code);
    EXPECT_EQ(state["reason_params"], c.params);
  }
}

TEST_F(LoopModeTest, IterationsAreNumberedAndRecordedAsExecutions) {
  // Five earlier iterations make this run's two numbers 6 and 7. The budget of 1.00 is what the
  // caps handed to the provider are derived from.
  setLoop(openLoop({{"max_iterations", 2}, {"prior_iterations", 5}, {"budget_usd", 1.0}}));
  provider_->pushOutcome("worked", "fixed the parser", 0.25);
  // An empty outcome stands for a run that reported none. It still completes and its cost still
  // counts.
  provider_->pushOutcome("", "", 0.5);
  ASSERT_TRUE(run(mode()));

  std::vector<json> execs = executions();
  ASSERT_EQ(execs.size(), 2u);
  EXPECT_EQ(execs[0]["action"], "loop_iteration");
  EXPECT_EQ(execs[0]["board_id"], "b1");
  EXPECT_EQ(execs[0]["card_id"], "");
  EXPECT_EQ(execs[0]["input_summary"], "loop iteration 6");
  EXPECT_EQ(execs[0]["model"], "sonnet");
  EXPECT_EQ(execs[0]["provider"], "claude-cli");
  EXPECT_EQ(execs[0]["status"], "completed");
  // Exact comparison works because 0.25, like the 0.75 left of the budget below, has an exact
  // binary form.
  EXPECT_EQ(execs[0]["cost_usd"], 0.25);
  // The duration depends on the machine, so only the text before and after it is compared.
  EXPECT_TRUE(execs[0]["output_summary"].get<std::string>().starts_with(
      "outcome=worked cost=$0.2500 duration="))
      << execs[0]["output_summary"];
  EXPECT_TRUE(execs[0]["output_summary"].get<std::string>().ends_with(" — fixed the parser"));
  EXPECT_EQ(execs[1]["input_summary"], "loop iteration 7");
  // No outcome: the summary holds the metrics alone (0.75 of 1.00 spent: no warning yet).
  EXPECT_TRUE(execs[1]["output_summary"].get<std::string>().starts_with("cost=$0.5000 duration="));

  auto calls = provider_->calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both placeholders of the loop prompt are filled in, and the tool manifest follows directly;
  // its own leading newlines form the blank line.
  EXPECT_TRUE(calls[0].prompt.starts_with("Work on board b1, iteration 6.\n\n## Tools available\n"))
      << calls[0].prompt;
  // The working directory is derived from the board's ID, and the run creates it, as the next
  // check shows.
  EXPECT_EQ(calls[0].opts.WorkingDir, dir_.sub("work") + "/loop/b1");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.sub("work") + "/loop/b1"));
  EXPECT_FALSE(calls[0].opts.OutputSchema.empty());
  EXPECT_EQ(calls[0].opts.MaxBudgetUSD, 1.0);
  // Each call may spend only what is left of the board's budget: 1.00 - 0.25 = 0.75 for the
  // second.
  EXPECT_EQ(calls[1].opts.MaxBudgetUSD, 0.75);
  EXPECT_TRUE(calls[0].opts.ResumeSessionID.empty());
}

TEST_F(LoopModeTest, BudgetWarningNearTheBoardBudget) {
  // The prior spend of 0.70 plus this iteration's 0.20 gives 0.90, or 90% of the budget: enough
  // for the warning but short of the budget rail, so max_iterations ends the run.
  setLoop(openLoop({{"max_iterations", 1}, {"budget_usd", 1.0}, {"prior_spent_usd", 0.7}}));
  provider_->pushOutcome("worked", "ok", 0.2);
  ::harbinet::testing::LogCapture logs;
  ASSERT_TRUE(run(mode()));
  EXPECT_TRUE(logs.has(telemetry::Level::Warn,
                       "loop mode: budget warning: $0.90 of $1.00 board budget (90%)"));
  // The warning goes into the execution's summary as well as the log, so it can be read on the
  // platform.
  EXPECT_TRUE(executions().at(0)["output_summary"].get<std::string>().ends_with(
      " — budget warning: $0.90 of $1.00 board budget (90%)"));
}

// Iterations that all fail at once reach the failure rail with a growing pause between
// them, never in a tight loop, even on a board without a delay.
TEST_F(LoopModeTest, FailingIterationsBackOffUntilTheRail) {
  setLoop(openLoop({{"max_consecutive_failures", 4}, {"iteration_delay_seconds", 0}}));
  LoopMode m = mode();
  // With neither a provider list nor a default, each iteration fails before any agent runs. It
  // must still be recorded and counted as a failure.
  m.providers.clear();
  m.defaultProvider = nullptr;
  ASSERT_TRUE(run(m));
  std::vector<base::Duration> got;
  for (const RecordedWait& w : waits_) got.push_back(w.d);
  // Four failures have three pauses between them. The fourth failure meets the rail at once, so no
  // 8s wait follows it.
  EXPECT_EQ(got, (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(loopState()["disabled_reason"], "4 consecutive failed iterations");
  for (const json& e : executions()) EXPECT_EQ(e["status"], "failed");
}

TEST_F(LoopModeTest, ASwitchOffThatCannotBeStoredIsAnError) {
  setLoop(openLoop({{"max_iterations", 0}}));
  // With max_iterations 0 the loop wants to stop before its first iteration, so the refused state
  // write is what decides the result. The fault matches PATCH only.
  sandbox_->addFault({{"method", "PATCH"},
                      {"path", "/api/workspaces/acme/boards/b1/loop/state"},
                      {"action", "respond"},
                      {"status", 500},
                      {"times", 5}});
  base::Status st = run(mode());
  ASSERT_FALSE(st);
  // Only the start is compared, because the platform's own error text follows the colon.
  EXPECT_TRUE(st.error().message().starts_with(
      "loop mode: stop not persisted — board loop is still enabled after \"max_iterations reached "
      "(0)\": "))
      << st.error().message();
  // The refused write left the board as it was. This is why the run must not report success: the
  // board would still show a loop that nobody is running.
  EXPECT_EQ(loopState()["enabled"], true);
}

TEST_F(LoopModeTest, ABoardWithoutALoopIsAnError) {
  // Calls the sandbox directly to take the loop away; the null it returns confirms that b1 has
  // none left.
  ASSERT_TRUE(sandbox_->setLoop("b1", nullptr).is_null());
  base::Status st = run(mode());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("loop mode: board has no loop config"))
      << st.error().message();
}

TEST_F(LoopModeTest, DisabledWithoutKeepAliveEndsAtOnce) {
  setLoop(openLoop({{"enabled", false}, {"disabled_reason", "paused by Ada"}}));
  ::harbinet::testing::LogCapture logs;
  // A loop that is already off is a success, not an error. No provider call and no wait may happen
  // on the way.
  ASSERT_TRUE(run(mode()));
  EXPECT_TRUE(provider_->calls().empty());
  EXPECT_TRUE(waits_.empty());
  auto line = logs.find("loop disabled");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->attrs.at("reason"), "paused by Ada");
  // The spend recap is logged even though no iteration ran.
  EXPECT_TRUE(logs.has(telemetry::Level::Info, "loop spend recap"));
}

}  // namespace
}  // namespace harbinet::workloop::testing
