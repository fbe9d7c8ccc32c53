// Committing and pushing the work of a code-writing stage, with what a stage that produced
// nothing leaves behind: a diagnostics note, the no-change counter, or a duplicate close.
#include <chrono>

#include "base/text.h"
#include "git/manager.h"
#include "health/collector.h"
#include "keldra/client.h"
#include "workloop/claim/claim.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/ship/ship.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

// Compared with the count RecordNoChangeRework returns: a streak of 1 takes the stage's own
// failure route, a streak of 2 forces the card to "blocked".
constexpr int64_t kNoChangeLimit = 2;
constexpr size_t kRawOutputNoteLimit = 2000;
constexpr size_t kSummaryLogLimit = 200;
constexpr auto kDuplicateCompleteDeadline = std::chrono::seconds(10);

// An unset DefaultRemote means "origin". The ahead count and the remote check both take the name
// from here, so they ask about the same remote.
std::string remoteOf(const git::Manager& mgr) {
  return mgr.DefaultRemote.empty() ? std::string("origin") : mgr.DefaultRemote;
}

// The branch the work is measured against: the card's integration branch when the stage
// builds on it, else its default branch.
std::string baseBranchOf(const keldra::StageConfig& stage, const DiscoverResult& card) {
  if (stage.git.base_ref == "integration_branch" && !card.IntegrationBranch.empty()) {
    return card.IntegrationBranch;
  }
  return card.DefaultBranch;
}

// A stage without an implResult gives an empty string, which the note writers below treat as "no
// summary".
std::string implementSummary(const llmStageResult& result) {
  return result.implResult ? result.implResult->Summary : std::string();
}

}  // namespace

// Asks the remote itself through ls-remote instead of relying on local tracking refs, which may be
// stale after a failed push. An error means the question could not be answered, false that the
// branch is absent or not shown to contain HEAD. The caller lets only true pass.
base::Result<bool> remoteHoldsHead(const base::Context& ctx, const git::Manager& mgr,
                                   const std::string& checkout, const std::string& branch) {
  auto remote =
      mgr.Run(ctx, checkout, "git", {"ls-remote", "--", remoteOf(mgr), "refs/heads/" + branch});
  if (!remote) return base::fail(remote.error());
  std::string_view line = base::trim_space(*remote);
  // ls-remote succeeds with empty output when no ref matches, so this is a branch missing on the
  // remote, not a failed command.
  if (line.empty()) return false;
  // The line reads commit, tab, ref name: "abc123", a tab and "refs/heads/x" gives "abc123".
  std::string remoteCommit(line.substr(0, line.find_first_of(" \t")));
  auto head = mgr.Run(ctx, checkout, "git", {"rev-parse", "--verify", "HEAD"});
  if (!head) return base::fail(head.error());
  if (base::trim_space(*head) == remoteCommit) return true;
  // A remote commit this checkout has never seen cannot be shown to hold HEAD.
  auto contains =
      mgr.Run(ctx, checkout, "git", {"merge-base", "--is-ancestor", "HEAD", remoteCommit});
  // The command answers through its exit status, so its error is not passed on: any failure counts
  // as "not held".
  return contains.has_value();
}

// True means the card's outcome was settled here (parked, closed or failed) and there is nothing
// left to ship; false lets the caller carry on, and cleanup has not been run. On an error the
// execution has already been failed, cleanup run and the failure recorded. The order of the checks
// matters: parks first, then commits already on the branch, then the explanations for an empty
// result, and last the no-change streak.
base::Result<bool> gitCommitAndPush(const base::Context& ctx, const base::Context& tickCtx,
                                    const DataDrivenStrategy& strategy, Loop& loop,
                                    const DiscoverResult& card, const std::string& executionID,
                                    const std::string& checkout, const std::string& branch,
                                    bool branchRecovered, const CleanupFn& cleanup,
                                    const telemetry::Logger& logger, llmStageResult& result) {
  const keldra::StageConfig& stage = strategy.config();
  const std::string stageName = stage.llm.stage;
  const std::string resolution = result.implResult ? result.implResult->Resolution : "";
  // Shared exit for git errors: does the failure bookkeeping and hands back the wrapped error for
  // the caller to return. With the text "git push" and the error "rejected", the execution is
  // failed with "git push: rejected".
  auto fail = [&](const std::string& text, const base::Error& err) -> base::Error {
    failWithConfig(loop, stage, card, executionID, text + ": " + err.message());
    if (cleanup) cleanup();
    recordFailure(loop, text + ": " + err.message(), card.CardID);
    return base::wrap(text, err);
  };

  // Tried before the working tree is looked at, so these parks apply even when the stage wrote
  // files. A park that returns false falls through to the normal path.
  if (resolution == "needs_runtime_proof" &&
      parkForRuntimeProof(tickCtx, strategy, loop, card, executionID, cleanup, logger, result)) {
    return true;
  }
  if (resolution == "needs_reconcile" &&
      parkForReconcile(tickCtx, strategy, loop, card, executionID, cleanup, logger, result)) {
    return true;
  }

  git::Manager& mgr = loop.Git();
  auto changes = mgr.HasChanges(tickCtx, checkout);
  if (!changes) return base::fail(fail("checking changes", changes.error()));

  if (!*changes) {
    // For a stage whose failures stay in the column, an empty tree is no failure: no note is
    // written and no streak counted.
    if (stage.on_failure.stay_in_column) {
      logger.info("no changes to commit");
      return false;
    }
    const std::string base = baseBranchOf(stage, card);
    auto ahead = mgr.CommitsAhead(tickCtx, checkout, remoteOf(mgr) + "/" + base);
    // Stays 0 when the count fails, so an unknown state is handled as "nothing committed" and not
    // shipped.
    int commitsAhead = 0;
    if (!ahead) {
      logger.warn("could not count commits ahead of base; falling back to no-changes failure",
                  {{"error", ahead.error()}, {"base", base}});
    } else {
      commitsAhead = *ahead;
    }
    if (commitsAhead > 0) {
      logger.info(
          "no working-tree changes, but branch is ahead of its base — work already committed, "
          "proceeding to PR/review",
          {{"commits_ahead", commitsAhead},
           {"branch", branch},
           {"base", base},
           {"stage", stageName}});
      // A recovered branch may differ from its remote copy, which a plain push would reject; the
      // lease still refuses to overwrite a remote that moved unexpectedly.
      auto pushed =
          branchRecovered ? mgr.ForceWithLeasePush(tickCtx, checkout) : mgr.Push(tickCtx, checkout);
      if (!pushed) {
        // A push that failed is only harmless when the remote holds the commits already;
        // otherwise shipping would send the card to review with nothing to review.
        auto held = remoteHoldsHead(tickCtx, mgr, checkout, branch);
        // A check that itself failed counts like a missing commit: going on needs proof that the
        // remote has the work.
        if (!held || !*held) {
          logger.warn("push of pre-committed branch failed and the remote lacks its commits",
                      {{"error", pushed.error()}, {"branch", branch}});
          return base::fail(fail(branchRecovered ? "git force-push" : "git push", pushed.error()));
        }
        logger.warn(branchRecovered ? "force-push of pre-committed branch failed, proceeding anyway"
                                    : "push of pre-committed branch failed, proceeding anyway",
                    {{"error", pushed.error()}});
      }
      // Commits ahead of the base are real output, so the run of empty attempts ends here.
      loop.ClearNoChangeRework(card.CardID);
      return false;
    }

    // Honoured only with a clean tree and no commits counted ahead; a stage that reports a
    // duplicate but did produce work has that work shipped instead.
    if (resolution == "duplicate") {
      closeAsDuplicate(ctx, tickCtx, loop, card, executionID, cleanup, logger, result, stageName);
      return true;
    }
    if (resolution == "needs_reconcile" &&
        parkForReconcile(tickCtx, strategy, loop, card, executionID, cleanup, logger, result)) {
      return true;
    }
    // Unlike the other parks, this one is not handed the cleanup, so it has to run here.
    if (resolution == "cannot_proceed" &&
        parkForBlocked(loop, strategy, card, executionID, implementSummary(result))) {
      if (result.implResult) result.implResult->Status = "blocked_parked";
      if (cleanup) cleanup();
      return true;
    }
    // Looks at the card's own requirement, whatever resolution the stage reported. Coming after
    // the other explanations, the lookup is made only when none of them settled the card.
    if (cardRequiresRuntimeProof(tickCtx, loop, card) &&
        parkForRuntimeProof(tickCtx, strategy, loop, card, executionID, cleanup, logger, result)) {
      return true;
    }

    logger.warn("no git changes after " + stageName);
    writeNoChangesNote(tickCtx, loop, card, result, stageName);
    const int64_t streak = loop.RecordNoChangeRework(card.CardID);
    // A card without an ID is never blocked by the streak and takes the ordinary failure route
    // each time.
    if (!card.CardID.empty() && streak >= kNoChangeLimit) {
      logger.warn(
          "no-change implement limit reached — forcing card to blocked",
          {{"card_id", card.CardID}, {"consecutive_no_change", streak}, {"limit", kNoChangeLimit}});
      failExecutionTo(loop, card, executionID,
                      stageName + " produced no code changes " + std::to_string(streak) +
                          " ticks in a row — blocking card for human review",
                      "blocked");
      // Raises the failure count to the rework limit at once: with a count of 1 and a limit of 3,
      // two more failures are recorded. A count already at the limit is left alone.
      const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
      while (loop.CardFailureCount(card.CardID) < threshold) loop.RecordCardFailure(card.CardID);
      if (cleanup) cleanup();
    } else {
      failWithConfig(loop, stage, card, executionID, stageName + " produced no code changes");
      if (cleanup) cleanup();
      recordFailure(loop, stageName + " produced no changes", card.CardID);
    }
    return true;
  }

  const std::string message = commitMessageFor(
      stage, loop.WorkspaceConfig().commit_message_template, card.CardID, card.Title);
  if (auto st = mgr.CommitAll(tickCtx, checkout, message); !st) {
    return base::fail(fail("git commit", st.error()));
  }
  auto pushed =
      branchRecovered ? mgr.ForceWithLeasePush(tickCtx, checkout) : mgr.Push(tickCtx, checkout);
  // No look at the remote here, unlike the pre-committed case: the commit is new, so a failed push
  // fails the stage.
  if (!pushed) {
    return base::fail(fail(branchRecovered ? "git force-push" : "git push", pushed.error()));
  }
  loop.ClearNoChangeRework(card.CardID);
  return false;
}

// Best effort: a note that cannot be written is only logged, and the caller goes on to fail or
// block the card regardless.
void writeNoChangesNote(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                        const llmStageResult& result, std::string_view stage) {
  std::string body = "**" + std::string(stage) +
                     " produced no code changes** (failure_class: no_changes)\n\n"
                     "The stage finished without writing any files or committing, so there is "
                     "nothing to open a PR against. The LLM's own output is captured below for "
                     "diagnosis.\n\n";
  const std::string summary = implementSummary(result);
  if (!summary.empty()) body += "## LLM summary\n\n" + summary + "\n\n";
  if (!result.rawOutput.empty()) {
    body += "## LLM raw output\n\n```\n" +
            truncateWithEllipsis(result.rawOutput, kRawOutputNoteLimit) + "\n```\n";
  }
  if (summary.empty() && result.rawOutput.empty()) {
    body += "_The LLM produced no parseable summary or output._\n";
  }
  auto st = loop.Client().CreateNote(tickCtx, loop.Config().Keldra.WorkspaceSlug, card.BoardID,
                                     {.card_id = card.CardID,
                                      .kind = "system",
                                      .title = "Implement: no changes produced",
                                      .content = body});
  if (!st) {
    log::warn("failed to write no-changes diagnostics note",
              {{"error", st.error()}, {"card_id", card.CardID}});
  }
}

// Each remote step stands alone: a failure is logged or ignored and the next step still runs, so
// the local bookkeeping at the end is always reached.
void closeAsDuplicate(const base::Context& ctx, const base::Context& tickCtx, Loop& loop,
                      const DiscoverResult& card, const std::string& executionID,
                      const CleanupFn& cleanup, const telemetry::Logger& logger,
                      llmStageResult& result, std::string_view stage) {
  const std::string summary = implementSummary(result);
  const std::string& ws = loop.Config().Keldra.WorkspaceSlug;
  logger.info("closing card as duplicate (already shipped elsewhere — no diff is correct)",
              {{"stage", stage}, {"summary", truncateWithEllipsis(summary, kSummaryLogLimit)}});
  std::string body =
      "**Closed as duplicate** — the requested change already exists on the base branch (shipped "
      "by another PR), so this card produces no diff. Closing as a duplicate rather than "
      "re-implementing.";
  if (!summary.empty()) body += "\n\n## Stage determination\n\n" + summary;
  auto noted = loop.Client().CreateNote(
      tickCtx, ws, card.BoardID,
      {.card_id = card.CardID, .kind = "system", .title = "Closed as duplicate", .content = body});
  if (!noted) {
    logger.warn("close_as_duplicate: failed to write note",
                {{"error", noted.error()}, {"card_id", card.CardID}});
  }
  (void)addCardLabel(tickCtx, loop, card.BoardID, card.CardID, "duplicate");
  if (auto st = moveCardToColumnType(tickCtx, loop, ws, card.BoardID, card.CardID, "done"); !st) {
    logger.warn("close_as_duplicate: failed to move card to done; loop may persist until moved",
                {{"error", st.error()}, {"card_id", card.CardID}});
  }
  if (!loop.AgentID().empty()) {
    auto st = removeSelfFromCard(tickCtx, loop.Client(), ws, card.BoardID, card.CardID);
    if (!st) {
      logger.warn("close_as_duplicate: failed to unassign self",
                  {{"error", st.error()}, {"card_id", card.CardID}});
    }
  }
  if (const std::string agentID = loop.AgentID(); !agentID.empty() && !executionID.empty()) {
    // Derived from ctx and not tickCtx, so that an expired tick does not by itself keep the
    // execution from being completed; the deadline bounds the wait.
    auto scoped = base::with_timeout(ctx, kDuplicateCompleteDeadline);
    auto st =
        loop.Client().LogExecutionUpdate(scoped.ctx, agentID, executionID, "completed",
                                         "card closed as duplicate (already shipped elsewhere)");
    if (!st) {
      logger.warn("close_as_duplicate: failed to mark execution completed",
                  {{"execution_id", executionID}, {"error", st.error()}});
    }
  }
  // A duplicate counts as a success: earlier failures of the card are forgotten and the health
  // collector, if there is one, records a success.
  loop.ClearCardFailure(card.CardID);
  if (health::Collector* h = loop.Health()) h->RecordSuccess();
  if (cleanup) cleanup();
  if (result.implResult) result.implResult->Status = "duplicate_closed";
}

}  // namespace harbinet::workloop
