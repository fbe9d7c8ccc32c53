// The post actions of a stage: the pull request, the ship, review mirroring, the merge
// hand-off of an approved review, and the stage's success action.
#include "base/text.h"
#include "forge/provider.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/prompts/stage_records.h"
#include "workloop/ship/ship.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

// The success action for the decision: a conditional action's branch for it when there is
// one, else on_success itself.
keldra::ActionDef actionFor(const keldra::ActionDef& onSuccess, const std::string& decision) {
  // Both tests must hold. A conditional action with a branch for "approve" alone, given
  // "request_changes", falls through to on_success as a whole, with that action's own moves,
  // labels and flags. Branches are not merged with it: a branch that is found replaces it
  // entirely.
  if (onSuccess.conditional && !decision.empty()) {
    if (auto it = onSuccess.branches.find(decision); it != onSuccess.branches.end()) {
      return it->second;
    }
  }
  return onSuccess;
}

// The pointer looks into the caller's result, so it is good only while that result lives and keeps
// its review. Null stands for both a stage without a result and a result without a review.
const reviewResult* reviewOf(const std::optional<llmStageResult>& result) {
  return result && result->reviewResult ? &*result->reviewResult : nullptr;
}

// A workspace without a pipeline_config counts as not using the queue, which leaves the merge to
// applyApproveMergeGate.
bool mergeViaQueue(const Loop& loop) {
  const keldra::WorkspaceConfigData ws = loop.WorkspaceConfig();
  return ws.pipeline_config && ws.pipeline_config->merge_via_queue;
}

// A failed reset is logged and not returned, so it cannot change the outcome of the stage. It goes
// back to the card's default branch even when the pull request targeted the integration branch.
void resetToDefault(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                    const std::string& checkout, const telemetry::Logger& logger) {
  if (auto st = loop.Git().ResetToDefault(ctx, checkout, card.DefaultBranch); !st) {
    logger.warn("reset to default branch failed", {{"error", st.error()}});
  }
}

}  // namespace

std::string targetBranchOf(const keldra::StageConfig& stage, const DiscoverResult& card) {
  if (stage.git.base_ref == "integration_branch" && !card.IntegrationBranch.empty()) {
    return card.IntegrationBranch;
  }
  return card.DefaultBranch;
}

// The work loop's context is not needed here: every step runs under the tick's deadline.
base::Status postActionWithConfig(const base::Context& /*ctx*/, const base::Context& tickCtx,
                                  const DataDrivenStrategy& strategy, Loop& loop,
                                  const DiscoverResult& card, const std::string& executionID,
                                  const std::string& checkout, const std::string& branch,
                                  const std::optional<llmStageResult>& result,
                                  const std::optional<sensorResults>& sensors,
                                  const CleanupFn& cleanup, const telemetry::Logger& logger) {
  const keldra::StageConfig& stage = strategy.config();
  const config::GitConfig& gitCfg = loop.Config().Git;
  // The stage result's decision comes first, and the sensors' decision fills in only when that one
  // is empty. With "approve" from the result and a failure decision from the sensors, the action
  // for "approve" is taken.
  std::string decision = result ? result->decision : "";
  if (decision.empty() && sensors) decision = sensors->decision;
  // A copy, not a reference into the strategy's config: the merge hand-off below rewrites it for
  // this card, and applyActionFlags and the later steps must see the rewritten one.
  keldra::ActionDef action = actionFor(stage.on_success, decision);
  const reviewResult* review = reviewOf(result);
  if (review != nullptr) postReviewToGitHub(tickCtx, loop, card, checkout, *review, logger);

  // An empty docResult marks the stage as not documentation. The flag also steers the labels and
  // the pull request check at the end.
  const bool docStage = result && result->docResult.has_value();
  if (docStage) {
    bool nothingToShip = false;
    if (result->docResult->Status == "skipped") {
      logger.info("no documentation changes needed");
      nothingToShip = true;
    } else if (stage.git.action == "create_branch") {
      // The commit flow may have committed and pushed the documentation already: work on
      // the branch ahead of its base is something to ship, not nothing.
      auto changes = loop.Git().HasChanges(tickCtx, checkout);
      // A failed check is treated like a clean checkout and passes the question on to the commit
      // count. A clean checkout with 2 commits ahead of the target goes on to the pull request;
      // with 0 ahead, or a count that failed, the stage ends here.
      if (!changes || !*changes) {
        auto ahead =
            loop.Git().CommitsAheadOfRemoteDefault(tickCtx, checkout, targetBranchOf(stage, card));
        if (!ahead || *ahead == 0) {
          logger.info("no doc changes to commit");
          nothingToShip = true;
        }
      }
    }
    // This ends the stage as a success without a pull request, ship, merge hand-off or action
    // flags; the labels are the one part of the action still applied. The cleanup callback may be
    // empty, hence the test before the call.
    if (nothingToShip) {
      if (cleanup) cleanup();
      applyLabelActions(tickCtx, loop, card, executionID, true, action);
      if (health::Collector* h = loop.Health()) h->RecordSuccess();
      return {};
    }
  }

  std::string prURL;
  std::vector<std::string> warnings;
  // The stage must ask for a pull request, work on a created branch, and run under a configuration
  // with AutoPR on. A failure to open it does not fail the stage: prURL stays empty, and the
  // warning travels with the ship into the execution record.
  if (stage.git.create_pr && stage.git.action == "create_branch" && gitCfg.AutoPR) {
    // The summary is empty when the stage left no implResult, and the body then ends after the
    // card's line.
    const std::string summary =
        result && result->implResult ? result->implResult->Summary : std::string();
    auto opened = openChange(tickCtx, loop, checkout,
                             {.Title = card.Title,
                              .Body = "Implements card " + card.CardID + "\n\n" + summary,
                              .SourceBranch = card.PRBranch.empty() ? branch : card.PRBranch,
                              .TargetBranch = targetBranchOf(stage, card)});
    if (!opened) {
      logger.warn("PR creation failed", {{"error", opened.error()}});
      warnings.push_back("PR creation failed: " + opened.error().message());
    } else {
      prURL = *opened;
    }
  }

  // A "hero" stage moves its card through ship, and applyActionFlags skips the move for that same
  // role. The two tests must stay opposites, or a card would move twice or not at all.
  if (stage.claim.participant_role == "hero" && !action.move_to_column_type.empty()) {
    auto shipped =
        ship(tickCtx, loop, card, executionID, branch, prURL, action.move_to_column_type, warnings);
    // The code is already pushed at this point, so the failure is recorded against the card and
    // the checkout is reset here, because this return skips the reset near the end of the
    // function.
    if (!shipped) {
      logger.warn("ship failed, code pushed but card not moved", {{"error", shipped.error()}});
      recordFailure(loop, "ship: " + shipped.error().message(), card.CardID);
      resetToDefault(tickCtx, loop, card, checkout, logger);
      return base::fail(base::wrap("ship", shipped.error()));
    }
  }

  bool gateRan = false;
  // Each card field must be filled for the queue; a card lacking just its GitRepoID goes to the
  // direct gate instead. The workspace setting is tested last, so it is read only for an approved
  // card that could be queued.
  if (review != nullptr && review->Decision == "approve" && !card.PRURL.empty() &&
      !card.PRBranch.empty() && !card.GitRepoID.empty() && mergeViaQueue(loop)) {
    enqueueForMerge(tickCtx, loop, card, action, logger);
    gateRan = true;
  } else {
    gateRan = applyApproveMergeGate(tickCtx, loop, card, checkout, action, result, logger);
  }

  // This must follow the merge hand-off, which may have changed where the action sends the card.
  // On failure the function returns before the review execution is completed, labels are set or
  // roles are woken, so a half-applied action is not reported as a finished stage.
  if (auto st = applyActionFlags(tickCtx, strategy, loop, card, result, sensors, logger, action);
      !st) {
    logger.warn("post-actions failed, stage did not complete", {{"error", st.error()}});
    recordFailure(loop, "post-actions: " + st.error().message(), card.CardID);
    return base::fail(base::wrap("post-actions", st.error()));
  }
  if (review != nullptr)
    completeReviewExecution(tickCtx, loop.Client(), loop.AgentID(), executionID, *review);
  applyLabelActions(tickCtx, loop, card, executionID, docStage, action);
  if (docStage && !card.PRURL.empty()) verifyPRMerge(tickCtx, loop, card, checkout, logger);
  // Roles are woken after the move and the labels, so that a woken role can find the card in its
  // new state.
  for (const std::string& role : action.wake_roles) loop.WakeRole(role);
  // On "request_changes" the queue path was not taken, so gateRan is what applyApproveMergeGate
  // returned. The rework is counted only when that gate left the review alone.
  if (review != nullptr && review->Decision == "request_changes" && !gateRan) {
    loop.RecordCardRework(card.CardID);
  }
  if (stage.git.action == "create_branch") resetToDefault(tickCtx, loop, card, checkout, logger);
  if (health::Collector* h = loop.Health()) h->RecordSuccess();
  // Reached only after the ship and the action flags have passed or did not apply, so an earlier
  // failure mark is not dropped for a stage that fails again.
  loop.ClearCardFailure(card.CardID);
  logger.info("stage completed",
              {{"role", stage.role}, {"branch", branch}, {"cost_usd", loop.Account().tickCost()}});
  return {};
}

base::Status applyActionFlags(const base::Context& tickCtx, const DataDrivenStrategy& strategy,
                              Loop& loop, const DiscoverResult& card,
                              const std::optional<llmStageResult>& result,
                              const std::optional<sensorResults>& sensors,
                              const telemetry::Logger& logger, const keldra::ActionDef& action) {
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  keldra::Client& client = loop.Client();
  // Old notes are deleted before a new one is written. With both flags set, the reverse order
  // would delete the note just created. Effects that succeeded before a later failure stay in
  // place, since nothing here is rolled back.
  if (action.cleanup_review_notes) {
    if (auto st = client.DeleteCardReviewNotes(tickCtx, ws, card.BoardID, card.CardID); !st) {
      logger.warn("failed to clean up review notes", {{"error", st.error()}});
      return base::fail(base::wrap("cleanup_review_notes", st.error()));
    }
  }
  if (action.create_review_note) {
    std::string decision, findings;
    // A review takes precedence even when its findings are empty; the sensors are then not
    // consulted and no note is written. Sensors without a decision are noted as "sensor_fail".
    if (const reviewResult* review = reviewOf(result)) {
      decision = review->Decision;
      findings = review->Findings;
    } else if (sensors) {
      decision = sensors->decision.empty() ? "sensor_fail" : sensors->decision;
      findings = sensors->findings;
    }
    // Missing findings are not an error: the step is skipped and the remaining flags still run.
    if (findings.empty()) {
      logger.debug("create_review_note flag set but no findings source available; skipping");
    } else if (auto st = client.CreateReviewNote(tickCtx, ws, card.BoardID, card.CardID, decision,
                                                 findings);
               !st) {
      logger.warn("failed to create review note via REST", {{"error", st.error()}});
      return base::fail(base::wrap("create_review_note", st.error()));
    }
  }
  if (action.append_learning) {
    const std::string learning = learningFromSources(card.CardID, card.Title, result, sensors);
    if (!learning.empty()) {
      if (auto st = client.AppendDefinitionLearning(tickCtx, ws, card.BoardID, learning); !st) {
        logger.warn("failed to append learning to definition", {{"error", st.error()}});
        return base::fail(base::wrap("append_learning", st.error()));
      }
    }
  }
  if (!action.move_to_column_type.empty() && strategy.config().claim.participant_role != "hero") {
    auto st = moveCardToColumnType(tickCtx, loop, ws, card.BoardID, card.CardID,
                                   action.move_to_column_type);
    if (!st) {
      logger.warn("failed to move card",
                  {{"target", action.move_to_column_type}, {"error", st.error()}});
      return base::fail(
          base::wrap("move_to_column " + base::quote(action.move_to_column_type), st.error()));
    }
  }
  // The two unassign flags remove different participants, the agent by its own id here and the
  // client's user below. An action may set both, and the user stays on the card if the agent's
  // removal fails.
  if (action.unassign_self) {
    if (auto st =
            client.RemoveCardParticipant(tickCtx, ws, card.BoardID, card.CardID, loop.AgentID());
        !st) {
      logger.warn("failed to unassign self", {{"error", st.error()}});
      return base::fail(base::wrap("unassign_self", st.error()));
    }
  }
  if (action.unassign) {
    auto st =
        client.RemoveCardParticipant(tickCtx, ws, card.BoardID, card.CardID, client.user_id());
    if (!st) {
      logger.warn("failed to unassign owner", {{"error", st.error()}});
      return base::fail(base::wrap("unassign", st.error()));
    }
  }
  return {};
}

void applyLabelActions(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                       const std::string& executionID, bool docStage,
                       const keldra::ActionDef& action) {
  if (!action.add_label.empty()) {
    // On a documentation stage add_label acts only as a switch: any non-empty text leads to the
    // "documented" label, and tagDocumented also completes the execution.
    if (docStage) {
      tagDocumented(tickCtx, loop, card, executionID);
    } else {
      (void)addCardLabel(tickCtx, loop, card.BoardID, card.CardID, action.add_label);
    }
  }
  // Removal comes last, so outside a documentation stage a label named in both fields is added and
  // then removed.
  if (!action.remove_label.empty()) removeLabel(tickCtx, loop, card, action.remove_label);
}

void postReviewToGitHub(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                        const std::string& checkout, const reviewResult& review,
                        const telemetry::Logger& logger) {
  const config::GitConfig& gitCfg = loop.Config().Git;
  const forge::Provider* driver = loop.Forge();
  if (!gitCfg.ReviewOnGitHub || card.PRURL.empty() || driver == nullptr) return;
  if (gitCfg.ReviewMode == "github") {
    // The verdict starts as a plain comment, so a decision other than the two below is still
    // posted. The forge spelling differs from the stage's: "request_changes" becomes
    // "request-changes".
    forge::ReviewDecision decision{"comment"};
    if (review.Decision == "approve") decision.Text = "approve";
    if (review.Decision == "request_changes") decision.Text = "request-changes";
    if (auto st = driver->Review(tickCtx, checkout, card.PRURL, decision, review.Findings); !st) {
      logger.warn("GitHub PR review failed", {{"error", st.error()}});
    }
    // Returns even when the review failed, so one verdict is not tried a second time as a plain
    // comment.
    return;
  }
  if (auto st = driver->CommentOn(tickCtx, checkout, card.PRURL, review.Findings); !st) {
    logger.warn("GitHub PR comment failed", {{"error", st.error()}});
  }
}

}  // namespace harbinet::workloop
