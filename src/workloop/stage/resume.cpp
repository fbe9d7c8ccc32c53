// The return of a card whose approval a human granted: claimed again, its checkout set up on
// its branch, the agent continuing in the session that asked, then the rest of the stage.
#include <fmt/format.h>

#include "workloop/claim/failure_routing.h"
#include "workloop/loop/loop.h"
#include "workloop/park/approvals.h"
#include "workloop/ship/ship_steps.h"
#include "workloop/stage/card_stage.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

// Mirrors tickCard from the claim to finishStage, but runs implementAfterApproval instead of
// choosing a runner. Errors in claim, git set-up or the agent run are returned; an agent that ends
// in a status other than "done" is recorded as a failure on the card while the tick itself returns
// success.
base::Status DataDrivenStrategy::resumeApprovedCard(const base::Context& ctx, Loop& loop,
                                                    const parkedApproval& entry,
                                                    const keldra::ApprovalStatus& approval) const {
  const keldra::StageConfig& stage = config_;
  const DiscoverResult& card = entry.Card;
  telemetry::Logger logger = log::with(
      {{"card_id", entry.CardID}, {"approval_id", entry.ApprovalID}, {"role", stage.role}});
  logger.info("approval granted — resuming parked card", {{"status", approval.status}});

  base::ContextWithCancel cardScope = loop.CardDeadline(ctx);
  const base::Context& cardCtx = cardScope.ctx;
  // Reset before any agent run, because the stage agent reads its tick cost from this account.
  loop.ResetTickAccount();
  // If no shared pointer owns this strategy, lock() yields null and the scope leaves the loop's
  // current strategy as it is.
  CurrentStrategyScope current(
      loop, std::const_pointer_cast<DataDrivenStrategy>(weak_from_this().lock()));
  loop.SetLastTickHadWork(true);

  // Derived from cardCtx, so set-up is bound by its own timeout and by the card's deadline,
  // whichever ends first.
  auto [setupCtx, cancelSetup] = base::with_timeout(cardCtx, kSetupTimeout);
  auto claimed = claimWithConfig(setupCtx, loop, card);
  if (!claimed) {
    loop.parkApproval(entry);  // the next poll cycle tries again
    return base::fail(base::wrap(fmt::format("resume claim ({}) card {}", stage.role, entry.CardID),
                                 claimed.error()));
  }
  const std::string executionID = *claimed;
  logger = logger.with({{"execution_id", executionID}});
  // Reports the cost on each return from here on. It starts from a background context so that an
  // expired card deadline does not stop the report, and it is declared after executionID because
  // it holds a reference to it.
  struct CostReport {
    Loop& loop;
    const std::string& id;
    ~CostReport() {
      auto [c, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
      loop.reportCost(c, id);
    }
  } costReport{loop, executionID};
  // Placed after the claim: when the claim fails the card is parked again and this call is not
  // reached.
  removeLabel(cardCtx, loop, card, "awaiting-approval");

  auto setup = gitSetupWithConfig(ctx, setupCtx, stage, loop, card);
  if (!setup) return handleGitFailure(loop, stage, card, executionID, setup.error());
  const GitSetup& git = *setup;

  // The session of the implement phase, kept when the card was parked.
  if (loop.Sessions() && !entry.SessionID.empty() &&
      loop.Sessions()->Get(loop.AgentID(), card.CardID, "implement").empty()) {
    // Must follow git set-up, which clears the card's sessions when it creates a fresh branch. A
    // session the store still holds takes precedence over the parked one.
    loop.Sessions()->Set(loop.AgentID(), card.CardID, "implement", entry.SessionID);
  }
  CardStage run(loop, *this, card, executionID);
  auto after = run.runners().implementAfterApproval(cardCtx, run.card(), executionID, git.repoDir,
                                                    entry.Summary);
  if (!after) {
    failWithConfig(loop, stage, card, executionID, "post-approval: " + after.error().message());
    git.cleanup();
    recordFailure(loop, "post-approval: " + after.error().message(), card.CardID);
    return base::fail(base::wrap("post-approval", after.error()));
  }
  if (after->Status != "done") {
    failWithConfig(loop, stage, card, executionID, "post-approval blocked: " + after->Summary);
    git.cleanup();
    recordFailure(loop, "post-approval blocked: " + after->Summary, card.CardID);
    return {};
  }
  // From here the card takes the same path as one that needed no approval: sensors, commit, post
  // action.
  llmStageResult result{.implResult = *after, .rawOutput = after->Output};
  return finishStage(ctx, cardCtx, *this, loop, card, executionID, git, std::move(result), logger);
}

}  // namespace harbinet::workloop
