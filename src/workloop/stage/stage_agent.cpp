// The agent run of a stage: the stage runners bound to the loop and the card in hand, the
// choice of runner by the stage's llm section, and the approval hand-off of an implement run
// that asks a human first.
#include <utility>

#include "config/config.h"
#include "keldra/board.h"
#include "workloop/agent/routing.h"
#include "workloop/agent/sessions.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/prompts/stage_runners.h"
#include "workloop/stage/card_stage.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

// Runs a stage that has no runner of its own in executeLLM; the whole llm section is passed on,
// since the stage's name alone does not describe it.
base::Result<llmStageResult> runLLMStage(const base::Context& ctx, Loop& loop,
                                         const DataDrivenStrategy& s, const DiscoverResult& card,
                                         const std::string& executionID, const std::string& dir) {
  CardStage stage(loop, s, card, executionID);
  return stage.runners().customStage(ctx, stage.card(), executionID, dir, s.config().llm);
}

// Settles an implement run that asked for approval. Granted: the agent continues at once.
// Rejected: a "blocked" result. Any other status, or a failed status query: the card is parked,
// with the clean-up handed over to the parking code. tickCard then acts on the status of the
// returned result.
base::Result<implementResult> handleApproval(const base::Context& ctx, const base::Context& tickCtx,
                                             const DataDrivenStrategy& s, Loop& loop,
                                             const DiscoverResult& card,
                                             const std::string& executionID, const std::string& dir,
                                             const CleanupFn& cleanup,
                                             const implementResult& impl) {
  log::info("implementation needs approval",
            {{"card_id", card.CardID}, {"approval_id", impl.ApprovalID}, {"role", s.Name()}});
  // Without an ID there is no approval to query or wait for, so this is an error rather than a
  // parked card.
  if (impl.ApprovalID.empty()) return base::fail(errUntrackableApproval());
  auto status =
      loop.Client().GetApprovalStatus(tickCtx, loop.Config().Keldra.WorkspaceSlug, impl.ApprovalID);
  if (!status) {
    log::warn("approval status check failed at raise time — parking", {{"error", status.error()}});
    // A failed query says nothing about the decision, so the finished agent work is parked instead
    // of being failed.
    return parkForApproval(ctx, tickCtx, s, loop, card, executionID, dir, cleanup, impl);
  }
  if (status->status == "approved" || status->status == "auto_approved") {
    log::info("approval granted");
    // Takes a new card deadline from ctx, not from tickCtx: executeLLM passes its stage context as
    // tickCtx, and the implement run has already used part of that time.
    auto [stageCtx, cancel] = loop.CardDeadline(ctx);
    CardStage stage(loop, s, card, executionID);
    auto after = stage.runners().implementAfterApproval(stageCtx, stage.card(), executionID, dir,
                                                        impl.Summary);
    if (!after) return base::fail(base::wrap("post-approval", after.error()));
    if (after->Status == "done") return *after;
    // Whatever the agent reported, a status other than "done" is turned into "blocked", which is
    // the value tickCard knows how to park or fail.
    return implementResult{.Status = "blocked",
                           .Summary = "post-approval blocked: " + after->Summary,
                           .Output = after->Output};
  }
  if (status->status == "rejected") {
    std::string reason = status->decision_reason.value_or("");
    log::warn("approval rejected", {{"reason", reason}});
    const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
    while (loop.CardFailureCount(card.CardID) < threshold) loop.RecordCardFailure(card.CardID);
    return implementResult{.Status = "blocked", .Summary = "approval rejected: " + reason};
  }
  return parkForApproval(ctx, tickCtx, s, loop, card, executionID, dir, cleanup, impl);
}

// Picks the runner by the name in the llm section and packs its outcome into one result type. The
// runners work on stageCtx; ctx is passed along for handleApproval, which needs a context that
// outlasts the stage deadline.
base::Result<llmStageResult> executeLLM(const base::Context& ctx, const base::Context& stageCtx,
                                        const DataDrivenStrategy& s, Loop& loop,
                                        const DiscoverResult& card, const std::string& executionID,
                                        const std::string& dir, const CleanupFn& cleanup) {
  const keldra::LLMDef& llmDef = s.config().llm;
  if (llmDef.stage == "document") {
    CardStage stage(loop, s, card, executionID);
    auto doc = stage.runners().generateDocs(stageCtx, stage.card(), executionID, dir);
    if (!doc) return base::fail(doc.error());
    return llmStageResult{.docResult = *doc, .rawOutput = doc->Output};
  }
  if (llmDef.stage == "implement") {
    CardStage stage(loop, s, card, executionID);
    auto impl = stage.runners().implement(stageCtx, stage.card(), executionID, dir);
    if (!impl) return base::fail(impl.error());
    // Both conditions must hold. If the stage has approvals switched off, the result is passed on
    // with its status unchanged.
    if (impl->Status == "needs_approval" && llmDef.approval_enabled) {
      auto approved =
          handleApproval(ctx, stageCtx, s, loop, card, executionID, dir, cleanup, *impl);
      if (!approved) return base::fail(approved.error());
      // The outcome of the approval replaces the first run's result, so the status and raw output
      // below belong to the later step.
      impl = std::move(*approved);
    }
    return llmStageResult{.implResult = *impl, .rawOutput = impl->Output};
  }
  if (llmDef.stage == "review") {
    CardStage stage(loop, s, card, executionID);
    auto review = stage.runners().reviewCode(stageCtx, stage.card(), executionID, dir);
    if (!review) return base::fail(review.error());
    // The decision is also copied to the top level of the result, where tickCard looks for it
    // without knowing which runner produced it.
    return llmStageResult{
        .reviewResult = *review, .decision = review->Decision, .rawOutput = review->Output};
  }
  // Reached for any other stage name, an empty one included.
  return runLLMStage(stageCtx, loop, s, card, executionID, dir);
}

}  // namespace harbinet::workloop
