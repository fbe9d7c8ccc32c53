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
  base::Status merged = driver.Merge(ctx, checkout, url, strategy);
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
    merged = driver.Merge(ctx, checkout, url, strategy);
  }
  if (merged) {
    logger.info("approve-merge gate succeeded", {{"pr", url}, {"strategy", strategy.Text}});
  } else if (forge::IsTransientMergeError(merged.error())) {
    logger.warn(
        "approve-merge gate hit transient gh error; leaving card in current column for retry",
        {{"pr", url}, {"error", merged.error()}});
    action.move_to_column_type.clear();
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
  auto verdict = loop.Client().GetCardVerdict(ctx, loop.Config().Keldra.WorkspaceSlug, card.BoardID, card.CardID);
  if (!verdict) return "verdict lookup failed: " + verdict.error().message();
  if (!*verdict) return "no review verdict on record";
  if ((*verdict)->decision == "approve") return {};
  return fmt::format("latest verdict is {}, not approve", base::quote((*verdict)->decision));
}

}  // namespace harbinet::workloop
