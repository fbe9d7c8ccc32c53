// The merge hand-off of an approved review: the platform's merge queue, or a merge through
// the forge right away, with one rebase and retry when the base moved; and the post-merge
// check of documentation stages; the veto on shipping an already-merged card directly.
#include <fmt/format.h>

#include "base/text.h"
#include "forge/merge_errors.h"
#include "forge/provider.h"
#include "git/manager.h"
#include "keldra/client.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

// A review note that explains the block, and the action turned towards "blocked" with the
// note kept (applyActionFlags would otherwise clean review notes up).
void routeToBlocked(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                    keldra::ActionDef& action, const telemetry::Logger& logger,
                    const std::string& note) {
  auto st = loop.Client().CreateReviewNote(ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID,
                                           card.CardID, "merge-blocked", note);
  if (!st) logger.warn("failed to create merge-blocked review note", {{"error", st.error()}});
  action.move_to_column_type = "blocked";
  action.cleanup_review_notes = false;
}

}  // namespace

void enqueueForMerge(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                     keldra::ActionDef& action, const telemetry::Logger& logger) {
  auto st = loop.Client().EnqueueForMerge(ctx, loop.Config().Keldra.WorkspaceSlug, card.CardID,
                                          card.GitRepoID, card.PRURL, card.PRBranch,
                                          card.IntegrationBranch);
  if (!st) {
    logger.warn("merge queue enqueue failed; leaving card in Review for retry",
                {{"card", card.CardID}, {"pr", card.PRURL}, {"error", st.error()}});
  } else {
    logger.info("merge queue enqueued; backend worker now owns this card",
                {{"card", card.CardID}, {"pr", card.PRURL}});
  }
  action.move_to_column_type.clear();
}

// Transient merge failures in a row before the card goes to a person.
constexpr int64_t kTransientMergeLimit = 3;

bool applyApproveMergeGate(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                           const std::string& checkout, keldra::ActionDef& action,
                           const std::optional<llmStageResult>& result,
                           const telemetry::Logger& logger) {
  if (!result || !result->reviewResult || result->reviewResult->Decision != "approve" ||
      card.PRURL.empty()) {
    return false;
  }
  if (loop.Forge() == nullptr) {
    logger.warn(
        "approve-merge gate skipped: mergeGate unset (likely test harness with no fake injected)");
    return false;
  }
  const forge::Provider& driver = *loop.Forge();
  std::string url = card.PRURL;
  if (!card.PRBranch.empty()) {
    // A newer pull request of the same branch is the one the review saw.
    auto current = driver.CurrentChangeForBranch(ctx, checkout, card.PRBranch);
    if (current && !current->empty()) url = *current;
  }
  const forge::MergeStrategy strategy{loop.Config().Git.MergeStrategy};
  // Only the pull request that was reviewed is merged: the card's branch, at the commit the
  // review saw (the checkout's head).
  auto reviewedHead = [&] {
    forge::ExpectedHead head{.Branch = card.PRBranch};
    if (auto commit = loop.Git().HeadCommit(ctx, checkout)) head.Commit = *commit;
    return head;
  };
  base::Status merged = driver.Merge(ctx, checkout, url, strategy, reviewedHead());
  if (!merged && forge::IsRebaseRetriableMergeError(merged.error())) {
    base::Status rebased = [&]() -> base::Status {
      auto target = driver.TargetBranchFor(ctx, checkout, url);
      if (!target) return base::fail(target.error());
      return loop.Git().RebaseOnBase(ctx, checkout, card.PRBranch, *target);
    }();
    if (!rebased) {
      logger.warn("rebase before retry failed, routing card to Blocked",
                  {{"pr", url}, {"error", rebased.error()}});
      routeToBlocked(
          ctx, loop, card, action, logger,
          "PR merge blocked on approval: rebase failed: " + rebased.error().message() +
              ". Card routed to Blocked — resolve the rebase manually before re-review.");
      return true;
    }
    // The rebase pushed a new head: the reviewed work on the moved base.
    merged = driver.Merge(ctx, checkout, url, strategy, reviewedHead());
  }
  const bool transient = !merged && forge::IsTransientMergeError(merged.error());
  const int64_t transientInARow =
      transient ? loop.RecordTransientMergeFailure(card.CardID) : int64_t{0};
  if (!transient) loop.ClearTransientMergeFailures(card.CardID);
  if (merged) {
    logger.info("approve-merge gate succeeded", {{"pr", url}, {"strategy", strategy.Text}});
  } else if (transient && transientInARow < kTransientMergeLimit) {
    logger.warn(
        "approve-merge gate hit transient gh error; leaving card in current column for retry",
        {{"pr", url}, {"error", merged.error()}, {"in_a_row", transientInARow}});
    action.move_to_column_type.clear();
  } else if (transient) {
    // Each retry runs the review agent again, at a cost: a forge that keeps failing needs a
    // person.
    loop.ClearTransientMergeFailures(card.CardID);
    logger.warn("approve-merge gate kept hitting transient errors, routing card to Blocked",
                {{"pr", url}, {"error", merged.error()}, {"in_a_row", transientInARow}});
    routeToBlocked(ctx, loop, card, action, logger,
                   fmt::format("PR merge blocked on approval: the forge failed {} times in a row; "
                               "last error: {}. Card routed to Blocked — merge manually once the "
                               "forge answers again.",
                               transientInARow, merged.error().message()));
  } else {
    logger.warn("approve-merge gate failed, routing card to Blocked",
                {{"pr", url}, {"error", merged.error()}});
    routeToBlocked(ctx, loop, card, action, logger,
                   "PR merge blocked on approval: " + merged.error().message() +
                       ". Card routed to Blocked — merge manually or rework the branch before "
                       "re-review.");
  }
  return true;
}

void verifyPRMerge(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                   const std::string& checkout, const telemetry::Logger& logger) {
  if (loop.Forge() == nullptr) {
    logger.warn("failed to check PR status", {{"error", "no forge driver"}});
    return;
  }
  auto status = loop.Forge()->ChangeStatusFor(ctx, checkout, card.PRURL);
  if (!status) {
    logger.warn("failed to check PR status", {{"error", status.error()}});
    return;
  }
  const std::string state(forge::ChangeStateText(status->State));
  if (status->State == forge::ChangeState::Open && !status->Mergeable) {
    auto st = loop.Client().CreateReviewNote(
        ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID, card.CardID, "merge-blocked",
        "PR merge blocked: state=" + state +
            ", mergeable=false. Requires manual attention or rework.");
    if (!st) logger.warn("failed to create merge status note", {{"error", st.error()}});
    logger.warn("PR merge blocked", {{"pr", card.PRURL}, {"state", state}, {"mergeable", false}});
  } else if (status->State == forge::ChangeState::Merged) {
    logger.info("PR merged successfully", {{"pr", card.PRURL}});
  }
}

std::string mergedPRShortcutBlocked(const base::Context& ctx, Loop& loop,
                                    const DiscoverResult& card) {
  auto verdict = loop.Client().GetCardVerdict(ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID,
                                              card.CardID);
  if (!verdict) return "verdict lookup failed: " + verdict.error().message();
  if (!*verdict) return "no review verdict on record";
  if ((*verdict)->decision == "approve") return {};
  return fmt::format("latest verdict is {}, not approve", base::quote((*verdict)->decision));
}

}  // namespace harbinet::workloop
