// The ways a stage ends a card without failing it: parked for a human's approval, parked as
// blocked, suspended for budget with its work checkpointed, or skipped for want of a prompt.
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "git/manager.h"
#include "health/collector.h"
#include "workloop/agent/sessions.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/loop.h"
#include "workloop/park/approvals.h"
#include "workloop/park/parking.h"
#include "workloop/prompts/budget_suspend.h"

namespace harbinet::workloop {

namespace {

// Returned by reference: the string belongs to the loop's configuration.
const std::string& ws(Loop& loop) { return loop.Config().Keldra.WorkspaceSlug; }

// One parking step under a deadline of its own.
template <class F>
auto ownDeadline(F&& f) {
  // Starting from the background context keeps the bookkeeping going when the stage's own context
  // is cancelled or out of time. Each call gets the full kRoutingStepTimeout, so one slow step
  // does not use up the time of the next. The callback must finish its work before it returns and
  // must not keep the context.
  auto [ctx, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
  return f(ctx);
}

// A failed note is logged and not returned, so the parking steps after it still run.
void note(Loop& loop, const DiscoverResult& card, const std::string& title,
          const std::string& content, std::string_view failureMessage) {
  auto st = ownDeadline([&](const base::Context& ctx) {
    return loop.Client().CreateNote(
        ctx, ws(loop), card.BoardID,
        {.card_id = card.CardID, .kind = "system", .title = title, .content = content});
  });
  if (!st) log::warn(failureMessage, {{"error", st.error()}, {"card_id", card.CardID}});
}

// Closes the execution as "aborted", which is how a parked card's run ends here. Without an agent
// or an execution ID there is no record to update, and nothing is sent.
void abortExecution(Loop& loop, const std::string& executionID, const std::string& summary,
                    std::string_view failureMessage) {
  const std::string agent = loop.AgentID();
  if (agent.empty() || executionID.empty()) return;
  auto st = ownDeadline([&](const base::Context& ctx) {
    return loop.Client().LogExecutionUpdate(ctx, agent, executionID, "aborted", summary);
  });
  if (!st) log::warn(failureMessage, {{"error", st.error()}});
}

// An empty text adds no heading, so notes carry no blank sections. Body "B", heading "Reason" and
// text "x" give "B", a blank line, "## Reason", a blank line and "x". approvalSummaryInNote
// searches for this exact layout, blank line included.
std::string withSection(std::string body, std::string_view heading, std::string_view text) {
  if (text.empty()) return body;
  return fmt::format("{}\n\n## {}\n\n{}", body, heading, text);
}

}  // namespace

// Saves the work in git, registers the card for the approval poll, then marks it on the platform
// and gives it up. Git and platform failures along the way do not stop the parking, and the result
// is a value with status "awaiting_approval", not an error. The checkpoint runs under tickCtx, the
// platform steps under deadlines of their own, and the final checkout cleanup under ctx.
base::Result<implementResult> parkForApproval(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& s, Loop& loop,
    const DiscoverResult& card, const std::string& executionID, const std::string& dir,
    const CleanupFn& cleanup, const implementResult& impl) {
  telemetry::Logger logger =
      log::with({{"card_id", card.CardID}, {"approval_id", impl.ApprovalID}, {"role", s.Name()}});
  if (!dir.empty()) {
    auto changed = loop.Git().HasChanges(tickCtx, dir);
    // If the check itself fails, no checkpoint is made and parking goes on, as with a clean tree.
    if (changed && *changed) {
      // The push is tried only after a successful commit. When the push fails, the commit is still
      // on the local branch, which the cleanup below leaves in place.
      auto committed = loop.Git().CommitAll(
          tickCtx, dir,
          fmt::format("wip({}): checkpoint before approval {}", card.CardID, impl.ApprovalID));
      if (!committed) {
        logger.warn("approval park: WIP commit failed; resume will rely on the session");
      } else if (auto pushed = loop.Git().Push(tickCtx, dir); !pushed) {
        logger.warn("approval park: WIP push failed; checkpoint kept locally");
      }
    }
  }
  // The registry entry outlives this call and needs a strategy it owns. lock() gives null when no
  // shared_ptr owns s, and then an equivalent strategy is built from the same configuration and
  // sensors.
  std::shared_ptr<const DataDrivenStrategy> strategy = s.weak_from_this().lock();
  if (!strategy) strategy = std::make_shared<const DataDrivenStrategy>(s.config(), s.sensors());
  // Registered before the platform is told, so the poll follows the approval even if the label or
  // the note cannot be written. Those two are what restoreParkedApprovals works from when the
  // registry has no entry for the card.
  loop.parkApproval(parkedApproval{
      .ApprovalID = impl.ApprovalID,
      .CardID = card.CardID,
      .Role = s.Name(),
      .ExecutionID = executionID,
      .Summary = impl.Summary,
      .SessionID = loop.Sessions() ? loop.Sessions()->Get(loop.AgentID(), card.CardID, "implement")
                                   : std::string(),
      .Card = card,
      .Strategy = std::move(strategy),
      .ParkedAt = loop.Clock().now(),
      .LastWarnAt = {}});
  auto labelled = ownDeadline([&](const base::Context& c) {
    return addCardLabel(c, loop, card.BoardID, card.CardID, "awaiting-approval");
  });
  (void)labelled;  // a missing label is seen again by the approval poll; not reported
  // The note is read back by restoreParkedApprovals. Its title, the words "raised approval" with
  // the ID in backquotes, and the "What needs approving" heading must match what approvals.cpp
  // looks for; otherwise the card cannot be restored from its note.
  note(loop, card, "Card parked awaiting human approval",
       withSection(fmt::format("**Card parked awaiting human approval** — the stage raised "
                               "approval `{}` and the card is parked (not failed) until a human "
                               "decides. The pipeline keeps working other cards meanwhile; this "
                               "card resumes its original session automatically on approval.",
                               impl.ApprovalID),
                   "What needs approving", impl.Summary),
       "approval park: failed to write note");
  // The card is given up only after the label and note steps, so whoever looks at it next can
  // already see why it waits.
  releaseCard(loop, card, "approval park: failed to unassign self");
  abortExecution(loop, executionID,
                 fmt::format("awaiting human approval {}; card parked", impl.ApprovalID),
                 "approval park: failed to mark execution aborted");
  // Waiting for a human is no fault of the loop, so health counts the pass as a success.
  if (loop.Health()) loop.Health()->RecordSuccess();
  // The local branch stays for the resume; only the checkout goes back to the default.
  if (!dir.empty()) loop.Git().Cleanup(ctx, dir, "", card.DefaultBranch);
  (void)cleanup;
  logger.info("card parked awaiting approval; loop continues with other work");
  return implementResult{.Status = "awaiting_approval",
                         .Summary = impl.Summary,
                         .ApprovalID = impl.ApprovalID,
                         .Resolution = "",
                         .Output = ""};
}

// Returns false only when the "blocked" label cannot be written. Nothing else has been touched by
// then, so the caller can still send the card through the normal failure flow. Once the label is
// on, the result is true even if the note, the move, the release or the execution update fails.
bool parkForBlocked(Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
                    const std::string& executionID, const std::string& reason) {
  // The label comes first because it is what holds the card back. Releasing the card without it
  // would leave the card open to being picked up again.
  auto labelled = ownDeadline([&](const base::Context& ctx) {
    return addCardLabel(ctx, loop, card.BoardID, card.CardID, "blocked");
  });
  if (!labelled) {
    log::warn(
        "blocked park failed to bind (blocked label not written) — falling back to the bounded "
        "failure flow",
        {{"card_id", card.CardID}, {"error", labelled.error()}});
    return false;
  }
  // Only the log line is shortened; the note below carries the whole reason.
  log::info("card parked as blocked (agent declared it cannot complete)",
            {{"stage", s.config().llm.stage}, {"reason", truncateWithEllipsis(reason, 200)}});
  note(loop, card, "Card blocked — parked for human follow-up",
       withSection("**Card blocked — parked for human follow-up.** The agent determined it cannot "
                   "complete this card and there is no code change it can make. The card is "
                   "labeled `blocked` so it leaves the work queue; a human must unblock or close "
                   "it.",
                   "Reason", reason),
       "park_blocked: failed to write note");
  moveCardToBlocked(loop, card,
                    "park_blocked: no blocked column to move to (label alone parks the card)");
  releaseCard(loop, card, "park_blocked: failed to unassign self");
  abortExecution(loop, executionID, "card parked as blocked",
                 "park_blocked: failed to mark execution aborted");
  return true;
}

// Returns true once the card is suspended and otherwise the escalated error, never a plain false.
// The order matters: first it is settled whether there is work worth keeping and a pass left, then
// the work is committed and pushed, and only then are the labels changed and the card released.
base::Result<bool> checkpointAndSuspend(const base::Context& ctx, Loop& loop,
                                        const DataDrivenStrategy& s, const DiscoverResult& card,
                                        const std::string& dir, bool branchRecovered,
                                        const base::Error& suspension) {
  // The pointer is null when the error is no budgetSuspendError. The log then shows zero for both
  // amounts, and the rest runs the same.
  const budgetSuspendError* susp = base::as<budgetSuspendError>(suspension);
  telemetry::Logger logger = log::with({{"role", s.Name()},
                                        {"card_id", card.CardID},
                                        {"cost_delta", susp ? susp->costDelta : 0.0},
                                        {"budget", susp ? susp->budget : 0.0}});
  // Prepared up front because each exit that does not suspend returns this same error.
  const base::Error escalated = escalateBudgetSuspend(suspension);
  auto changed = loop.Git().HasChanges(ctx, dir);
  if (!changed) {
    logger.warn("suspend: HasChanges failed; falling through to failure");
    return base::fail(escalated);
  }
  auto ahead = loop.Git().CommitsAheadOfRemoteDefault(ctx, dir, card.DefaultBranch);
  // Starts at 1 so that a failed count is treated as work being present. Starting at 0 would let a
  // clean tree with unpushed commits pass for empty when the count fails.
  int commitsAhead = 1;
  if (!ahead) {
    logger.warn("suspend: CommitsAhead failed; assuming work present to avoid discarding it");
  } else {
    commitsAhead = *ahead;
  }
  // Both must hold before the pass counts as empty. A clean tree that is two commits ahead still
  // has work to keep and goes on to the push.
  if (!*changed && commitsAhead == 0) {
    logger.info("budget cutoff but no work to checkpoint; not suspending");
    return base::fail(escalated);
  }
  int64_t maxPasses = loop.Config().LLM.BudgetSuspendMaxPasses;
  // Zero or a negative setting means the default of 5 passes, not an unlimited number.
  if (maxPasses <= 0) maxPasses = 5;
  // Counts the pass that is about to be recorded. With a limit of 5 and a parsed pass of 4, this
  // is pass 5 and the card is suspended once more. With a parsed pass of 5 it is pass 6, which is
  // over the limit, so the error is escalated and the log names pass 5, the last one allowed.
  const int64_t pass = parseBudgetPass(card.Labels) + 1;
  if (pass > maxPasses) {
    logger.warn("budget suspend terminal guard tripped; escalating to failure",
                {{"pass", pass - 1}, {"max_passes", maxPasses}});
    // The labels go before the card enters the failure flow, so that it neither looks suspended
    // nor carries the used-up count into a later attempt.
    clearBudgetSuspendLabels(ctx, loop, card);
    return base::fail(escalated);
  }
  // Work that is already committed needs no new commit and goes straight to the push. A failed
  // commit ends in the failure flow, because the changes would exist only as loose files in the
  // checkout. No label has been changed at this point.
  if (*changed) {
    auto st = loop.Git().CommitAll(
        ctx, dir, fmt::format("wip({}): budget checkpoint pass {}", card.CardID, pass));
    if (!st) {
      logger.warn("suspend: WIP commit failed; falling through to failure");
      return base::fail(escalated);
    }
  }
  // A recovered branch may no longer follow on from its remote copy, and a plain push would then
  // be refused. Force-with-lease replaces the remote branch only if it is still where this clone
  // last saw it. A failed push does not undo the suspension, since the commits are on the local
  // branch.
  auto pushed =
      branchRecovered ? loop.Git().ForceWithLeasePush(ctx, dir) : loop.Git().Push(ctx, dir);
  if (!pushed) {
    logger.warn(branchRecovered ? "suspend: force-push of checkpoint failed; branch kept locally"
                                : "suspend: push of checkpoint failed; branch kept locally");
  }
  // The old pass label is removed before the new one is added. Going from pass 2 to pass 3 should
  // leave only the label for 3, so that the next count has one number to read.
  clearBudgetPassLabels(ctx, loop, card);
  // The pass label is added before the suspended label, so a stop between the two does not leave a
  // card marked as suspended with its new count still unwritten.
  for (std::string label :
       {fmt::format("{}{}", kBudgetPassLabelPrefix, pass), std::string(kBudgetSuspendedLabel)}) {
    auto st = ownDeadline([&](const base::Context& c) {
      return addCardLabel(c, loop, card.BoardID, card.CardID, label);
    });
    (void)st;  // addCardLabel has logged it
  }
  // Released last, when the push has been tried and the labels are set, so that the next holder of
  // the card finds both.
  releaseCard(loop, card,
              "suspend: failed to unassign hero; card may strand until manual unassign");
  logger.info("card budget-suspended; WIP checkpointed, will resume from branch HEAD",
              {{"pass", pass}});
  return true;
}

void clearBudgetPassLabels(const base::Context& ctx, Loop& loop, const DiscoverResult& card) {
  // The labels are read afresh, because those in card date from its discovery and may have changed
  // since. If the read fails, no label is removed.
  auto current = loop.Client().GetCard(ctx, ws(loop), card.BoardID, card.CardID);
  if (!current) {
    log::warn("clear budget-pass labels: get card failed",
              {{"card_id", card.CardID}, {"error", current.error()}});
    return;
  }
  std::vector<std::string> passes;
  for (const std::string& l : current->labels) {
    // The size check leaves alone a label that is the bare prefix with no number after it.
    if (l.starts_with(kBudgetPassLabelPrefix) && l.size() > kBudgetPassLabelPrefix.size()) {
      passes.push_back(l);
    }
  }
  for (const std::string& l : passes) removeLabel(ctx, loop, card, l);
}

// Removes all traces of a budget suspension. Clearing the pass labels may fail on its read, and
// the suspended label is removed all the same.
void clearBudgetSuspendLabels(const base::Context& ctx, Loop& loop, const DiscoverResult& card) {
  clearBudgetPassLabels(ctx, loop, card);
  removeLabel(ctx, loop, card, kBudgetSuspendedLabel);
}

// Ends a stage that has no prompt to run. Health records a skip instead of a success or a failure,
// the execution is closed as "skipped" instead of "aborted", and the card is released without any
// parking label. A failed execution update does not hold up the release.
void skipNoPromptStage(Loop& loop, const DiscoverResult& card, const std::string& executionID) {
  log::info("custom LLM stage skipped — no prompt cached", {{"card_id", card.CardID}});
  if (loop.Health()) loop.Health()->RecordSkip();
  const std::string agent = loop.AgentID();
  if (!agent.empty() && !executionID.empty()) {
    auto st = ownDeadline([&](const base::Context& ctx) {
      return loop.Client().LogExecutionUpdate(ctx, agent, executionID, "skipped",
                                              "no prompt template cached for stage");
    });
    if (!st) log::warn("skip: failed to mark execution as skipped", {{"error", st.error()}});
  }
  releaseCard(loop, card, "skip: failed to release participant");
  // Done last, so that the card's session entry does not outlast the skipped stage.
  if (loop.Sessions()) loop.Sessions()->Clear(agent, card.CardID);
}

namespace {

// What the runtime-proof and reconcile parks share; they differ in label, texts and whether
// the card moves.
struct TerminalPark {
  // Written before anything else; the park takes effect only if this succeeds.
  std::string_view label;
  // Logged when the label cannot be written and the card goes back to the caller unparked.
  std::string_view bindFailure;
  std::string_view infoLine;
  std::string_view noteTitle;
  // The stage's own summary, if there is one, is added below this text.
  std::string_view noteBody;
  std::string_view noteFailure;
  std::string_view moveFailure;  // empty: the card is not moved
  std::string_view unassignFailure;
  // Stored with the "aborted" status on the execution.
  std::string_view executionSummary;
  std::string_view executionFailure;
  // Handed back to the caller in the implement result's Status.
  std::string_view status;
};

// Runs the steps both parks share. False means the label was not written and neither the card nor
// result was changed; true means the card is parked, even if a later platform step failed and was
// only logged.
bool parkTerminal(const TerminalPark& p, const DataDrivenStrategy& s, Loop& loop,
                  const DiscoverResult& card, const std::string& executionID,
                  const CleanupFn& cleanup, const telemetry::Logger& logger,
                  llmStageResult& result) {
  auto labelled = ownDeadline([&](const base::Context& ctx) {
    return addCardLabel(ctx, loop, card.BoardID, card.CardID, std::string(p.label));
  });
  if (!labelled) {
    logger.warn(p.bindFailure, {{"card_id", card.CardID}, {"error", labelled.error()}});
    return false;
  }
  // A stage without an implement result gives an empty summary, and the note then has no "Stage
  // determination" section.
  const std::string summary = result.implResult ? result.implResult->Summary : std::string();
  logger.info(p.infoLine,
              {{"stage", s.config().llm.stage}, {"summary", truncateWithEllipsis(summary, 200)}});
  note(loop, card, std::string(p.noteTitle),
       withSection(std::string(p.noteBody), "Stage determination", summary), p.noteFailure);
  if (!p.moveFailure.empty()) moveCardToBlocked(loop, card, p.moveFailure);
  releaseCard(loop, card, p.unassignFailure);
  abortExecution(loop, executionID, std::string(p.executionSummary), p.executionFailure);
  // A park is a proper end, so failures counted earlier must not weigh on the card when a human or
  // another role sends it back.
  loop.ClearCardFailure(card.CardID);
  if (loop.Health()) loop.Health()->RecordSuccess();
  // The callback may be empty, and calling an empty std::function would throw.
  if (cleanup) cleanup();
  // The caller reads the outcome from here, so a result is created when the stage gave none. An
  // existing one keeps its summary and other fields, and only its status is replaced.
  if (!result.implResult) result.implResult.emplace();
  result.implResult->Status = std::string(p.status);
  return true;
}

}  // namespace

// Uses the "blocked" label and moves the card to the blocked column, since only a human can finish
// it.
bool parkForRuntimeProof(const base::Context&, const DataDrivenStrategy& strategy, Loop& loop,
                         const DiscoverResult& card, const std::string& executionID,
                         const CleanupFn& cleanup, const telemetry::Logger& logger,
                         llmStageResult& result) {
  // The views point at string literals, which live as long as the program, so the table can be
  // built once and shared by all calls.
  static constexpr TerminalPark kPark{
      .label = "blocked",
      .bindFailure =
          "runtime-proof park failed to bind (blocked label not written) — falling "
          "back to the bounded failure flow",
      .infoLine =
          "runtime-proof card parked for human verification (no-diff is the correct "
          "outcome)",
      .noteTitle = "Runtime-proof card parked for human verification",
      .noteBody =
          "**Runtime-proof card parked for human verification** — this card's Done "
          "condition is a runtime observation (run the artifact and verify), not a code "
          "change. The stage correctly produced no implementable diff; a human must "
          "perform the verification and close the card.",
      .noteFailure = "park_runtime_proof: failed to write note",
      .moveFailure =
          "park_runtime_proof: no blocked column to move to (label alone parks the "
          "card)",
      .unassignFailure = "park_runtime_proof: failed to unassign self",
      .executionSummary = "runtime-proof card parked for human verification",
      .executionFailure = "park_runtime_proof: failed to mark execution aborted",
      .status = "runtime_proof_parked"};
  return parkTerminal(kPark, strategy, loop, card, executionID, cleanup, logger, result);
}

// Leaves the card in its column, because moveFailure is empty, and marks it with "needs-reconcile"
// instead of "blocked".
bool parkForReconcile(const base::Context&, const DataDrivenStrategy& strategy, Loop& loop,
                      const DiscoverResult& card, const std::string& executionID,
                      const CleanupFn& cleanup, const telemetry::Logger& logger,
                      llmStageResult& result) {
  static constexpr TerminalPark kPark{
      .label = "needs-reconcile",
      .bindFailure =
          "reconcile park failed to bind (needs-reconcile label not written) — "
          "falling back to the bounded failure flow",
      .infoLine =
          "card parked for board reconciliation (suspected cross-card duplicate, not "
          "confident to self-close)",
      .noteTitle = "Card parked for board reconciliation",
      .noteBody =
          "**Card parked for board reconciliation** — the implement stage suspects this "
          "card's scope was already delivered by a DIFFERENT card or PR, but is not "
          "certain enough to close it as a duplicate. A board-reconciler role will "
          "verify the suspicion and either supersede the card (if it is genuinely "
          "already shipped), return it to active (if the scope is in fact unique), or "
          "repair its dependencies.",
      .noteFailure = "park_reconcile: failed to write note",
      .moveFailure = "",
      .unassignFailure = "park_reconcile: failed to unassign self",
      .executionSummary = "card parked for board reconciliation",
      .executionFailure = "park_reconcile: failed to mark execution aborted",
      .status = "reconcile_parked"};
  return parkTerminal(kPark, strategy, loop, card, executionID, cleanup, logger, result);
}

// Looks in three places, the cheapest first: the labels known from discovery, the card's current
// labels, and a marker line in its description. If the card cannot be read, the answer is false.
bool cardRequiresRuntimeProof(const base::Context& ctx, Loop& loop, const DiscoverResult& card) {
  constexpr std::string_view kLabel = "needs-runtime-proof";
  if (std::ranges::find(card.Labels, kLabel) != card.Labels.end()) return true;
  auto current = loop.Client().GetCard(ctx, ws(loop), card.BoardID, card.CardID);
  if (!current) return false;
  if (std::ranges::find(current->labels, kLabel) != current->labels.end()) return true;
  // The marker must stand alone on its line, in upper or lower case. "Acceptance: Runtime-Proof"
  // with spaces around it matches; "acceptance: runtime-proof, then close" does not. Being static,
  // the pattern is compiled only once.
  static const re2::RE2 kMarker(R"((?im)^\s*acceptance:\s*runtime-proof\s*$)");
  return re2::RE2::PartialMatch(current->description, kMarker);
}

// Finds the column by its type, not its title, and takes the first match. Reading the board and
// moving the card share one deadline. A failure is logged at info level and not returned, because
// the label already parks the card. The caller's message is used for each kind of failure, so the
// error field tells a missing column from a failed call.
void moveCardToBlocked(Loop& loop, const DiscoverResult& card, std::string_view failureMessage) {
  auto st = ownDeadline([&](const base::Context& ctx) -> base::Status {
    auto columns = loop.Client().GetBoard(ctx, ws(loop), card.BoardID);
    if (!columns) return base::fail(columns.error());
    for (const keldra::BoardColumn& c : *columns) {
      if (c.column_type == "blocked") {
        return loop.Client().MoveCard(ctx, ws(loop), card.BoardID, card.CardID, c.id,
                                      kFailureMovePosition);
      }
    }
    return base::fail("board has no column of type \"blocked\"");
  });
  if (!st) log::info(failureMessage, {{"card_id", card.CardID}, {"error", st.error()}});
}

// Built on first use and kept until the program ends, so the reference stays valid and each call
// returns the same object.
const base::Error& errUntrackableApproval() {
  static const base::Error err =
      base::Error("stage requested approval without an approval_id; cannot track the decision");
  return err;
}

}  // namespace harbinet::workloop
