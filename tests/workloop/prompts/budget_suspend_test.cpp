/*
 * Checks how a failed agent run turns into a budget suspension and how a later pass picks the card
 * up again. A run error is wrapped in budgetSuspendError when the spending reached a share of the
 * budget, and escalateBudgetSuspend takes the cause back out when the failure should count as an
 * ordinary one. Between passes the state lives only in the card's labels: parseBudgetPass reads
 * the pass number from them and buildResumeBrief writes the prompt text for the next pass.
 */
#include "workloop/prompts/budget_suspend.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace harbinet::workloop {
namespace {

TEST(BudgetSuspend, RunErrorBecomesASuspensionOnlyPastTheThreshold) {
  struct Case {
    const char* name;
    double costDelta, budget, threshold;
    bool suspended;
  };
  // The limit is budget times threshold and belongs to the suspending side: at 10 and 0.9, a cost
  // of 9 suspends and 8 does not. A zero or negative budget means no limit, so even a cost of 50
  // stays an ordinary failure.
  const Case cases[] = {
      {"spent 9.5 of 10 at 0.9", 9.5, 10, 0.9, true}, {"spent 8 of 10 at 0.9", 8, 10, 0.9, false},
      {"exactly at the threshold", 9, 10, 0.9, true}, {"no budget", 50, 0, 0.9, false},
      {"negative budget", 50, -1, 0.9, false},        {"low threshold", 2.5, 10, 0.25, true},
      {"nothing spent", 0, 10, 0.9, false},
  };
  const base::Error runErr("claude exited with status 1");
  for (const auto& c : cases) {
    base::Error got = implementRunError(runErr, c.costDelta, c.budget, c.threshold);
    const auto* s = base::as<budgetSuspendError>(got);
    EXPECT_EQ(s != nullptr, c.suspended) << c.name;
    // Holds on both paths: is() finds the agent's error through the wrapper, while sameAs below
    // demands the very same error with nothing around it.
    EXPECT_TRUE(base::is(got, runErr)) << c.name << ": the agent error stays reachable";
    if (!c.suspended) {
      EXPECT_TRUE(got.sameAs(runErr)) << c.name << ": an ordinary failure is returned unchanged";
      continue;
    }
    EXPECT_EQ(s->costDelta, c.costDelta);
    EXPECT_EQ(s->budget, c.budget);
  }
}

TEST(BudgetSuspend, MessageAndEscalation) {
  const base::Error cause("agent run: exit status 1");
  // Amounts are rounded to cents for the message, 9.456 to 9.46, while the fields keep the exact
  // numbers.
  base::Error err = newBudgetSuspendError(9.456, 10, cause);
  EXPECT_EQ(err.message(),
            "budget cutoff suspend (spent ~$9.46 of $10.00): agent run: exit status 1");
  EXPECT_TRUE(escalateBudgetSuspend(err).sameAs(cause));

  // The suspension is found below an outer wrap too, and escalating returns the bare cause without
  // the "implement" context.
  base::Error wrapped = base::wrap("implement", err);
  EXPECT_NE(base::as<budgetSuspendError>(wrapped), nullptr);
  EXPECT_TRUE(escalateBudgetSuspend(wrapped).sameAs(cause));

  // With no cause there is nothing to take out, so escalating gives the suspension itself back
  // instead of an empty error.
  base::Error bare = newBudgetSuspendError(1, 2, std::nullopt);
  EXPECT_EQ(bare.message(), "budget cutoff suspend (spent ~$1.00 of $2.00): <nil>");
  EXPECT_TRUE(escalateBudgetSuspend(bare).sameAs(bare));

  base::Error other("plain");
  EXPECT_TRUE(escalateBudgetSuspend(other).sameAs(other));

  // A cancelled run stays recognisable as cancelled through the suspension.
  base::Error canceled = newBudgetSuspendError(9.5, 10, base::ErrCanceled);
  EXPECT_TRUE(base::is_canceled(canceled));
}

TEST(BudgetSuspend, ParseBudgetPassTakesTheHighestWellFormedLabel) {
  struct Case {
    std::vector<std::string> labels;
    int64_t want;
  };
  // Only digits may follow the exact lower-case prefix, so a sign or a trailing letter
  // disqualifies a label. A number too large for int64_t is skipped, not clamped, which lets
  // budget-pass-4 win beside it. Leading zeros are accepted: 05 reads as 5.
  const Case cases[] = {
      {{}, 0},
      {{"bug", "budget-suspended"}, 0},
      {{"budget-pass-1"}, 1},
      {{"budget-pass-2", "budget-pass-7", "budget-pass-3"}, 7},
      {{"budget-pass-", "budget-pass-x", "budget-pass-2a", "budget-pass--1", "budget-pass-+4"}, 0},
      {{"budget-pass-99999999999999999999999", "budget-pass-4"}, 4},
      {{"Budget-Pass-9", "budget-pass-05"}, 5},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseBudgetPass(c.labels), c.want) << ::testing::PrintToString(c.labels);
  }
}

TEST(BudgetSuspend, ResumeBriefOnlyForSuspendedCards) {
  // A pass label alone gives no brief; budget-suspended is what asks for one.
  EXPECT_EQ(buildResumeBrief({"budget-pass-2"}), "");
  EXPECT_EQ(buildResumeBrief({}), "");
  EXPECT_EQ(
      buildResumeBrief({"budget-suspended", "budget-pass-2"}),
      "A prior implementation pass on this card hit the budget ceiling and committed its "
      "work-in-progress as a checkpoint commit. You are now on pass 3. The branch HEAD already "
      "contains that partial work — DO NOT start over. Read the current state of the branch (git "
      "log / the existing files), continue from where the prior pass left off, and finish the "
      "implementation. Replace or build on the WIP checkpoint commit; do not duplicate work "
      "already present.");
  // Without a pass label the count is 0, and the brief names the next pass, 1, just as
  // budget-pass-2 gives pass 3 above.
  EXPECT_NE(buildResumeBrief({"budget-suspended"}).find("You are now on pass 1."),
            std::string::npos);
}

}  // namespace
}  // namespace harbinet::workloop
