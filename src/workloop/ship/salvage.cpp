// Salvage of committed work: an implement turn that failed after the agent had committed
// to the branch still ends in a pull request and a shipped card, instead of a failure and
// a second reservation that would redo the same work.
#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "forge/provider.h"
#include "git/manager.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/prompts/budget_suspend.h"
#include "workloop/ship/ship.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

// One budget for the whole salvage, from counting the commits to the final reset, not a limit for
// each call.
constexpr auto kSalvageDeadline = std::chrono::seconds(180);

bool hasLabel(const DiscoverResult& card, std::string_view label) {
  return std::ranges::find(card.Labels, label) != card.Labels.end();
}

// Causes that mean the card was set aside on purpose, or that its work waits for a human
// (an approval asked for but not trackable): its work must wait, not ship.
bool deliberateStop(const base::Error& cause, const DiscoverResult& card) {
  // Either the cause or a label is enough. The labels catch a card that was set aside but whose
  // turn ended with some unrelated error.
  return base::as<budgetSuspendError>(cause) != nullptr ||
         base::is(cause, errUntrackableApproval()) || hasLabel(card, kBudgetSuspendedLabel) ||
         hasLabel(card, "awaiting-approval");
}

}  // namespace

// False hands the card back to the caller's failure path. It can come after a push or even an
// opened pull request, and neither is undone. The tests that need no git call come first.
bool salvageCommittedImplement(const base::Context& ctx, const DataDrivenStrategy& strategy,
                               Loop& loop, const DiscoverResult& card,
                               const std::string& executionID, const std::string& checkout,
                               const std::string& branch, bool branchRecovered, bool emptyTurn,
                               const base::Error& cause, const telemetry::Logger& logger) {
  if (card.empty() || checkout.empty()) return false;
  if (emptyTurn) {
    logger.info(
        "salvage skipped: implement turn produced 0 tokens (model never ran) — commits-ahead are "
        "leftover, not this turn's work");
    return false;
  }
  const keldra::StageConfig& stage = strategy.config();
  // Salvage repeats the conditions under which the normal flow would open a pull request, so a
  // stage that would not open one does not get one through a failure.
  if (stage.git.action != "create_branch" || !stage.git.create_pr || !loop.Config().Git.AutoPR ||
      deliberateStop(cause, card)) {
    return false;
  }

  auto scoped = base::with_timeout(ctx, kSalvageDeadline);
  const base::Context& c = scoped.ctx;
  git::Manager& mgr = loop.Git();
  auto ahead = mgr.CommitsAheadOfRemoteDefault(c, checkout, card.DefaultBranch);
  if (!ahead) {
    logger.warn("salvage skipped: cannot count commits ahead of default",
                {{"error", ahead.error()}});
    return false;
  }
  // Uncommitted edits alone do not qualify. With 0 commits ahead and changed files the salvage
  // ends here; with 1 commit ahead it goes on, and the changed files are committed below as well.
  if (*ahead == 0) return false;
  logger.info("implement terminated with commits on the branch — salvaging into PR on this tick",
              {{"commits_ahead", *ahead}, {"branch", branch}, {"cause", cause}});

  // Leftover edits are a bonus to the commits already there, so neither a failed check nor a
  // failed commit stops the salvage.
  if (auto changes = mgr.HasChanges(c, checkout); changes && *changes) {
    const std::string message = renderCommitMessage(loop.WorkspaceConfig().commit_message_template,
                                                    card.CardID, card.Title);
    if (auto st = mgr.CommitAll(c, checkout, message); !st) {
      logger.warn("salvage: committing residual changes failed; pushing existing commits only",
                  {{"error", st.error()}});
    }
  }
  // A recovered branch may differ from its remote copy in a way a plain push would refuse. The
  // lease still rejects the push when the remote has moved beyond what this checkout last saw.
  auto pushed = branchRecovered ? mgr.ForceWithLeasePush(c, checkout) : mgr.Push(c, checkout);
  if (!pushed) {
    logger.warn(branchRecovered
                    ? "salvage: force-push failed; attempting PR against the remote state"
                    : "salvage: push failed; attempting PR against the remote state",
                {{"error", pushed.error()}});
    // A pull request of a remote branch that lacks the work would ship nothing.
    auto held = remoteHoldsHead(c, mgr, checkout, branch);
    // Not being able to tell counts as not held. If the push failed but the remote already has
    // HEAD, the pull request can still be opened.
    if (!held || !*held) {
      logger.warn("salvage: the remote branch lacks the committed work; not shipping",
                  {{"branch", branch}});
      return false;
    }
  }

  // The same choice targetBranchOf makes: the integration branch needs both the stage's base_ref
  // and a name on the card.
  std::string target = card.DefaultBranch;
  if (stage.git.base_ref == "integration_branch" && !card.IntegrationBranch.empty()) {
    target = card.IntegrationBranch;
  }
  auto url =
      openChange(c, loop, checkout,
                 {.Title = card.Title,
                  .Body = "Implements card " + card.CardID +
                          "\n\nImplement pass ended early; work salvaged from the pushed branch.",
                  .SourceBranch = branch,
                  .TargetBranch = target});
  if (!url) {
    logger.warn(
        "salvage: PR creation failed — falling back to the normal failure path (next-reservation "
        "recovery still applies)",
        {{"error", url.error()}});
    return false;
  }
  // The column comes straight from on_success, without a look at conditional branches, since a
  // failed turn has no decision to choose by. An empty column type makes ship use "review".
  auto shipped =
      ship(c, loop, card, executionID, branch, *url, stage.on_success.move_to_column_type, {});
  if (!shipped) {
    logger.warn(
        "salvage: ship after PR creation failed — falling back to the failure path; the open PR "
        "makes the next reservation recover cheaply",
        {{"error", shipped.error()}, {"pr_url", *url}});
    return false;
  }
  // The card has already moved, so a failed reset is only logged. Returning false here would send
  // a shipped card into the failure path.
  if (auto st = mgr.ResetToDefault(c, checkout, card.DefaultBranch); !st) {
    logger.warn("salvage: reset to default branch failed", {{"error", st.error()}});
  }
  // Both marks are cleared only after the ship succeeded; each earlier exit leaves them for the
  // failure path.
  loop.ClearNoChangeRework(card.CardID);
  loop.ClearCardFailure(card.CardID);
  logger.info("salvage complete: PR opened and card shipped without a second reservation",
              {{"pr_url", *url}});
  return true;
}

}  // namespace harbinet::workloop
