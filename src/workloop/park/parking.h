// The ways a card leaves its stage without failing: parked for a human's approval, parked
// as blocked, suspended for budget with its work checkpointed, parked for a runtime proof
// or a reconciliation, or skipped for want of a prompt. A parked card carries a label and a
// note that say why, its execution is "aborted" and the agent is taken off it; what brings
// it back (a decided approval, a later pass) starts from that label.
//
//   if (workloop::parkForBlocked(loop, strategy, card, execID, summary)) return {};
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/logger.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// Labels the card "awaiting-approval", writes the note, releases the card and aborts the
// execution; gives status "awaiting_approval".
[[nodiscard]] base::Result<implementResult> parkForApproval(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& s, Loop& loop,
    const DiscoverResult& card, const std::string& executionID, const std::string& dir,
    const CleanupFn& cleanup, const implementResult& impl);
// Labels the card "blocked" and parks it; false when the label could not be written.
// Moves the card to the board's first "blocked" column (own 10 s deadline); a board without
// one, or a failure, only logs `failureMessage` at Info: the label alone parks the card.
void moveCardToBlocked(Loop& loop, const DiscoverResult& card, std::string_view failureMessage);

// An implement answer asked for an approval but named none, so no decision can reach it.
const base::Error& errUntrackableApproval();

bool parkForBlocked(Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
                    const std::string& executionID, const std::string& reason);
// Commits and pushes the work so far and labels the budget pass; false (with the escalated
// error) when there is nothing to keep or the passes are used up.
[[nodiscard]] base::Result<bool> checkpointAndSuspend(const base::Context& ctx, Loop& loop,
                                                      const DataDrivenStrategy& s,
                                                      const DiscoverResult& card,
                                                      const std::string& dir, bool branchRecovered,
                                                      const base::Error& suspension);
// Takes the "budget-pass-N" labels off the card (read afresh); with the Suspend variant also
// "budget-suspended". Failures only log.
void clearBudgetPassLabels(const base::Context& ctx, Loop& loop, const DiscoverResult& card);
void clearBudgetSuspendLabels(const base::Context& ctx, Loop& loop, const DiscoverResult& card);
// A custom stage without a prompt: the execution "skipped", the card released.
void skipNoPromptStage(Loop& loop, const DiscoverResult& card, const std::string& executionID);
// The parking flows the commit flow hands a resolution to; each answers whether it took the
// card (false: the commit flow goes on as for any other result).
bool parkForRuntimeProof(const base::Context& tickCtx, const DataDrivenStrategy& strategy,
                         Loop& loop, const DiscoverResult& card, const std::string& executionID,
                         const CleanupFn& cleanup, const telemetry::Logger& logger,
                         llmStageResult& result);
bool parkForReconcile(const base::Context& tickCtx, const DataDrivenStrategy& strategy, Loop& loop,
                      const DiscoverResult& card, const std::string& executionID,
                      const CleanupFn& cleanup, const telemetry::Logger& logger,
                      llmStageResult& result);
// Whether the card's Done condition is a runtime observation ("needs-runtime-proof").
bool cardRequiresRuntimeProof(const base::Context& ctx, Loop& loop, const DiscoverResult& card);

// Tells the execution's watchers that a parked card's approval is still undecided after
// `waited`; only with an agent identity and an execution. A failure is logged.
void recordApprovalPollWarning(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                               const std::string& executionID, const std::string& approvalID,
                               base::Duration waited);

}  // namespace harbinet::workloop
