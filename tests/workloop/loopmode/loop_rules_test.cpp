// Loop mode's plain rules: outcome decoding and schema, failure and cost of an iteration,
// the waits, and the texts the loop records when it stops.
#include "workloop/loopmode/loop_rules.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace harbinet::workloop {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(LoopRules, OutcomeSchema) {
  json schema = json::parse(loopOutcomeSchema());
  EXPECT_EQ(schema["type"], "object");
  EXPECT_EQ(schema["additionalProperties"], false);
  // A braced list of plain strings becomes a JSON array, not an object, so this also fixes the
  // order of the names.
  EXPECT_EQ(schema["required"], json({"outcome", "summary"}));
  EXPECT_EQ(schema["properties"]["outcome"]["enum"],
            json({"worked", "nothing_ready", "blocked_on_human", "objective_complete"}));
  EXPECT_EQ(schema["properties"]["summary"]["description"],
            "One or two sentences on what happened this iteration.");
  // Pretty-printed with two spaces, keys in ascending order.
  EXPECT_TRUE(loopOutcomeSchema().starts_with("{\n  \"additionalProperties\": false,\n"))
      << loopOutcomeSchema();
}

TEST(LoopRules, DecodeOutcome) {
  struct Case {
    std::string text;
    std::optional<loopOutcome> want;
  };
  // Keys match without regard to case, and a missing summary becomes an empty one. A missing or
  // empty outcome, text that is not JSON, and JSON that is not an object all give no outcome
  // instead of an exception.
  const Case cases[] = {
      {R"({"outcome":"worked","summary":"fixed it"})", loopOutcome{"worked", "fixed it"}},
      {R"({"Outcome":"nothing_ready"})", loopOutcome{"nothing_ready", ""}},
      {"", std::nullopt},
      {"not json", std::nullopt},
      {R"({"outcome":"","summary":"x"})", std::nullopt},
      {R"({"summary":"no outcome"})", std::nullopt},
      {R"(["worked"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeLoopOutcome(c.text), c.want);
  }
}

TEST(LoopRules, IterationFailed) {
  llm::Result good{.Output = "done"};
  // Output tokens without text still count as a sign of work, so this run is not a failure.
  // Together with the empty result it shows that both must be missing.
  llm::Result tokensOnly{.OutputTokens = 3};
  llm::Result empty{};
  llm::Result exit1{.Output = "x", .ExitCode = 1};
  llm::Result withError{.Output = "x"};
  withError.Error = base::Error("boom");
  struct Case {
    std::string name;
    bool executeFailed;
    bool timedOut;
    // Null stands for a run that delivered no result, which is a failure even when neither flag is
    // set.
    const llm::Result* result;
    bool want;
  };
  // The two flags outweigh the result: a good answer from a failed or timed-out run still counts
  // as a failure.
  const Case cases[] = {
      {"text", false, false, &good, false},
      {"output tokens without text", false, false, &tokensOnly, false},
      {"exit 0 with nothing said", false, false, &empty, true},
      {"non-zero exit", false, false, &exit1, true},
      {"result error", false, false, &withError, true},
      {"execute failed", true, false, &good, true},
      {"timed out", false, true, &good, true},
      {"no result", false, false, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(iterationFailed(c.executeFailed, c.timedOut, c.result), c.want);
  }
}

TEST(LoopRules, ResultCost) {
  // A reported cost is taken as it is; the token counts beside it are then not priced.
  llm::Result reported{.InputTokens = 1000, .OutputTokens = 1000, .CostUSD = 0.42};
  // Without a reported cost, the tokens are priced by model. One million in and one million out
  // come to 18 for the sonnet model and 90 for the opus model.
  llm::Result priced{.InputTokens = 1'000'000, .OutputTokens = 1'000'000};
  llm::Result nothing{};
  EXPECT_DOUBLE_EQ(resultCost(nullptr, "sonnet"), 0);
  EXPECT_DOUBLE_EQ(resultCost(&reported, "sonnet"), 0.42);
  EXPECT_DOUBLE_EQ(resultCost(&nothing, "sonnet"), 0);
  EXPECT_DOUBLE_EQ(resultCost(&priced, "claude-sonnet-4"), 18.0);
  EXPECT_DOUBLE_EQ(resultCost(&priced, "claude-opus-4"), 90.0);
}

TEST(LoopRules, Waits) {
  struct Case {
    int64_t base;
    std::vector<base::Duration> park;
    std::vector<base::Duration> failure;
  };
  // A park doubles from the base and stops at ten times it: with 30s the fifth would be 480s and
  // is cut to 300s. A failure waits the longer of the base and a doubling that starts at 1s: with
  // base 30 the sixth reaches 32s and overtakes it, while base 60 still covers it.
  const Case cases[] = {
      {30, {30s, 60s, 120s, 240s, 300s, 300s}, {30s, 30s, 30s, 30s, 30s, 32s}},
      {60, {60s, 120s, 240s, 480s, 600s, 600s}, {60s, 60s, 60s, 60s, 60s, 60s}},
      // Below one second there is still a pause: nothing may loop without one.
      {0, {1s, 2s, 4s, 8s, 10s, 10s}, {1s, 2s, 4s, 8s, 16s, 32s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    // Both lists are read with the same index, so they need equal lengths. The functions count
    // from 1, hence i + 1.
    for (size_t i = 0; i < c.park.size(); ++i) {
      EXPECT_EQ(parkBackoff(c.base, static_cast<int64_t>(i + 1)), c.park[i]) << "park " << i + 1;
      EXPECT_EQ(failureBackoff(c.base, static_cast<int64_t>(i + 1)), c.failure[i])
          << "failure " << i + 1;
    }
  }
  // Doubling 39 times would give an enormous wait; the result is capped at 60s, and a large
  // failure count must not overflow on the way there.
  EXPECT_EQ(failureBackoff(0, 40), 60s);
  EXPECT_EQ(iterationDelay(0), 1s);
  EXPECT_EQ(iterationDelay(45), 45s);
}

TEST(LoopRules, ParkReason) {
  keldra::LoopReadiness both{.blocked_count = 1, .awaiting_merge_count = 2};
  keldra::LoopReadiness review{.review_open_pr_count = 3};
  keldra::LoopReadiness blocked{.blocked_count = 4};
  // Cards awaiting merge come before blocked ones whatever the order of the fields, and a count of
  // zero is left out.
  EXPECT_EQ(parkReason(&both), "nothing actionable: 2 awaiting merge, 1 blocked");
  EXPECT_EQ(parkReason(&blocked), "nothing actionable: 4 blocked");
  // Open review requests are not named in the reason, so this reads the same as having no
  // readiness at all.
  EXPECT_EQ(parkReason(&review), "nothing actionable");
  EXPECT_EQ(parkReason(nullptr), "nothing actionable");
}

TEST(LoopRules, StopReasons) {
  const std::string long400(400, 'a');
  EXPECT_EQ(objectiveCompleteReason(7, "  all done\n"),
            "run complete (reported by iteration 7): all done");
  // A summary of blanks is empty after trimming, and the colon goes with it.
  EXPECT_EQ(objectiveCompleteReason(7, "   "), "run complete (reported by iteration 7)");
  EXPECT_EQ(blockedOnHumanReason(2, long400),
            "2 consecutive iterations reported blocked_on_human: " + std::string(300, 'a') + "…");
  // The cut never splits a character.
  const std::string accents = std::string(299, 'a') + "é" + "b";
  // The limit is 300 bytes, not characters. In UTF-8 the é takes bytes 300 and 301, so a cut at
  // 300 would halve it; it is dropped whole and 299 bytes remain before the ellipsis.
  EXPECT_EQ(blockedOnHumanReason(2, accents),
            "2 consecutive iterations reported blocked_on_human: " + std::string(299, 'a') + "…");
}

TEST(LoopRules, ToolManifest) {
  const std::string hint =
      "\nIf keyword search misses a tool listed here, load it with "
      "ToolSearch(\"select:<name>\").\n";
  // An empty list gets a line of its own, so the agent can tell that no allowlist was granted from
  // a list that went missing.
  EXPECT_EQ(toolManifest({}),
            "\n\n## Tools available\n\n(the board granted no explicit allowlist)\n" + hint);
  EXPECT_EQ(toolManifest({"mcp__keldra__search_cards", "Read"}),
            "\n\n## Tools available\n\nmcp__keldra__search_cards\nRead\n" + hint);
}

TEST(LoopRules, BudgetWarning) {
  // The first two arguments add up to the board's spend: 7 + 1 = 8 of 10, and 80% is already
  // enough to warn. The session's 1 of 3 is far below its cap.
  EXPECT_EQ(budgetWarning(7.0, 1.0, 10.0, 3.0),
            "budget warning: $8.00 of $10.00 board budget (80%)");
  // Here the board is at 1.90 of 10, but the session alone has used 90% of its cap, so the warning
  // names the session.
  EXPECT_EQ(budgetWarning(1.0, 0.9, 10.0, 1.0),
            "budget warning: session cost $0.90 of $1.00 cap (90%)");
  EXPECT_EQ(budgetWarning(1.0, 0.5, 10.0, 1.0), std::nullopt);
  // A limit of zero means there is nothing to measure against: no warning and no division by zero.
  EXPECT_EQ(budgetWarning(100.0, 1.0, 0.0, 0.0), std::nullopt);
}

TEST(LoopRules, IterationSummary) {
  // Costs have four decimals here, against two in the budget texts. Without an outcome, both the
  // prefix and the text after the dash disappear.
  EXPECT_EQ(iterationSummary(0.0123, 90s, std::nullopt), "cost=$0.0123 duration=1m30s");
  EXPECT_EQ(iterationSummary(1.5, 2500ms, loopOutcome{"worked", "merged two cards"}),
            "outcome=worked cost=$1.5000 duration=2.5s — merged two cards");
}

}  // namespace
}  // namespace harbinet::workloop
