// The forge kinds: "create_pr" opens the card's pull request, "merge_pr" merges it (or hands
// it to the platform's merge queue), "enqueue_for_merge" hands it to the queue,
// "post_pr_review" mirrors the review onto the forge.
#include <fmt/format.h>

#include "forge/provider.h"
#include "keldra/client.h"
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// Opens the change from the prepared checkout and records its URL twice: on the card, where the
// queue, merge and review steps below read it, and under kVarPRURL in the walk's variables. It
// needs a card and a non-empty RepoDir, so git_setup has to run first.
base::Result<StepOutcome> createPRStep(const base::Context& ctx, WalkState& st, const Step& step) {
  auto found = requireCard(st, step);
  if (!found) return base::fail(found.error());
  DiscoverResult& card = **found;
  if (st.RepoDir.empty()) {
    return base::fail(std::string("create_pr requires a prior git_setup step (RepoDir empty)"));
  }
  Loop& loop = loopFromWalk(st);
  const DataDrivenStrategy& s = strategyFromWalk(st);
  const llmStageResult* result = llmResultFromWalk(st);
  // Without an implement result the summary is empty, and the pull request body is just the
  // "Implements card ..." line followed by a blank line.
  const std::string summary =
      result && result->implResult ? result->implResult->Summary : std::string();
  // A card without a pull request yet goes from the branch this walk set up.
  const std::string source = card.PRBranch.empty() ? st.Branch : card.PRBranch;
  auto opened = openChange(ctx, loop, st.RepoDir,
                           {.Title = card.Title,
                            .Body = fmt::format("Implements card {}\n\n{}", card.CardID, summary),
                            .SourceBranch = source,
                            .TargetBranch = targetBranchOf(s.config(), card)});
  // The salvage is tried only when ctx is done; with time left, the && stops there and the forge's
  // own error fails the step.
  if (!opened) {
    // The card's time ran out while the work was already committed: ship what is there.
    if (ctx.done() && salvageCommittedImplement(
                          loopContextFromWalk(st), s, loop, card, st.ExecutionID, st.RepoDir,
                          st.Branch, st.GetFlag(kVarBranchRecovered),
                          loop.Account().lastTurnTokens() == 0, opened.error(), st.Logger)) {
      // With this flag set, closeExecution in the tick returns early and does not close the
      // execution a second time.
      st.Variables[std::string(kVarExecutionReleased)] = true;
      // The tick recognises this error as a success: it resets the idle back-off and skips the
      // failure routing that any ordinary step error on a card goes through.
      return base::fail(lifecycle::salvagedError);
    }
    return base::fail(opened.error());
  }
  card.PRURL = *opened;
  // mergePRStep passes PRBranch to the forge as the branch to merge, so a card that started
  // without one has to get it here.
  if (card.PRBranch.empty()) card.PRBranch = source;
  st.Variables[std::string(kVarPRURL)] = *opened;
  st.Logger.info("pull request opened", {{"pr_url", *opened}});
  return StepOutcome{};
}

// Shared by enqueue_for_merge and by merge_pr in queue mode, so both send the same card fields.
// The callers check PRURL first.
base::Status enqueue(const base::Context& ctx, Loop& loop, const DiscoverResult& card) {
  return loop.Client().EnqueueForMerge(ctx, loop.Config().Keldra.WorkspaceSlug, card.CardID,
                                       card.GitRepoID, card.PRURL, card.PRBranch,
                                       card.IntegrationBranch);
}

base::Result<StepOutcome> enqueueForMergeStep(const base::Context& ctx, WalkState& st,
                                              const Step&) {
  const DiscoverResult* card = cardFromWalk(st);
  if (card == nullptr || card->PRURL.empty()) {
    return base::fail(std::string("enqueue_for_merge requires a card with a PR URL"));
  }
  if (auto st2 = enqueue(ctx, loopFromWalk(st), *card); !st2) return base::fail(st2.error());
  return StepOutcome{};
}

// Merges by one of two routes, the queue or the forge driver. A failure on either fails the step,
// unlike in post_pr_review, where a failed post is only logged.
base::Result<StepOutcome> mergePRStep(const base::Context& ctx, WalkState& st, const Step& step) {
  const DiscoverResult* card = cardFromWalk(st);
  if (card == nullptr || card->PRURL.empty()) {
    return base::fail(std::string("merge_pr requires a card with a PR URL"));
  }
  Loop& loop = loopFromWalk(st);
  const keldra::WorkspaceConfigData live = loop.WorkspaceConfig();
  // The queue setting is tested before the driver and the checkout, because a queued merge needs
  // neither of them.
  if (live.pipeline_config && live.pipeline_config->merge_via_queue) {
    if (auto queued = enqueue(ctx, loop, *card); !queued) return base::fail(queued.error());
    return StepOutcome{};
  }
  if (loop.Forge() == nullptr) {
    return base::fail(std::string(
        "merge_pr requires a configured mergeGate (runner not built with git manager?)"));
  }
  if (st.RepoDir.empty()) {
    return base::fail(std::string("merge_pr requires a prior git_setup step (RepoDir empty)"));
  }
  // The step's "strategy" param wins over the strategy in the loop's Git config.
  const forge::MergeStrategy strategy{
      textParamOr(step, "strategy", loop.Config().Git.MergeStrategy)};
  // Only the card's own branch may be merged under its name.
  auto merged =
      loop.Forge()->Merge(ctx, st.RepoDir, card->PRURL, strategy, {.Branch = card->PRBranch});
  if (!merged) return base::fail(merged.error());
  st.Logger.info("pull request merged", {{"pr_url", card->PRURL}});
  return StepOutcome{};
}

// Translates the review's wording into the forge's: "request_changes" becomes "request-changes"
// with a hyphen. Any other value, including an empty decision, falls back to "comment", so an
// unknown decision neither approves nor blocks.
std::string forgeReviewDecision(std::string_view decision) {
  if (decision == "approve") return "approve";
  if (decision == "request_changes") return "request-changes";
  return "comment";
}

// Posting is best effort: a missing driver or a failed post is logged as a warning and the walk
// goes on. Only a missing checkout fails the step.
base::Result<StepOutcome> postPRReviewStep(const base::Context& ctx, WalkState& st,
                                           const Step& step) {
  Loop& loop = loopFromWalk(st);
  const DiscoverResult* card = cardFromWalk(st);
  // These cases count as success, and they come before the RepoDir check so that a walk with
  // nothing to post does not need a checkout.
  if (!loop.Config().Git.ReviewOnGitHub || card == nullptr || card->PRURL.empty()) {
    return StepOutcome{};
  }
  if (st.RepoDir.empty()) {
    return base::fail(
        std::string("post_pr_review requires a prior git_setup step (RepoDir empty)"));
  }
  const llmStageResult* result = llmResultFromWalk(st);
  const std::string body =
      result && result->reviewResult ? std::string(result->reviewResult->Findings) : std::string();
  // Without a "decision" param the walk's last decision is used.
  const std::string decision = textParamOr(step, "decision", st.LastDecision);
  const std::string mode = textParamOr(step, "mode", loop.Config().Git.ReviewMode);
  const forge::Provider* forge = loop.Forge();
  if (mode == "github") {
    // A null driver is turned into a failed status, so both problems end in the one warning below.
    base::Status posted =
        forge ? forge->Review(ctx, st.RepoDir, card->PRURL, {forgeReviewDecision(decision)}, body)
              : base::Status(base::fail(std::string("no forge driver")));
    if (!posted)
      st.Logger.warn("post_pr_review: GitHub PR review failed", {{"error", posted.error()}});
    return StepOutcome{};
  }
  // Any mode other than "github" lands here and posts the findings as a plain comment; the
  // decision is not sent.
  base::Status posted = forge ? forge->CommentOn(ctx, st.RepoDir, card->PRURL, body)
                              : base::Status(base::fail(std::string("no forge driver")));
  if (!posted)
    st.Logger.warn("post_pr_review: GitHub PR comment failed", {{"error", posted.error()}});
  return StepOutcome{};
}

}  // namespace

void registerForgeKinds(lifecycle::Handlers& h) {
  h["create_pr"] = createPRStep;
  h["enqueue_for_merge"] = enqueueForMergeStep;
  h["merge_pr"] = mergePRStep;
  h["post_pr_review"] = postPRReviewStep;
}

}  // namespace harbinet::workloop
