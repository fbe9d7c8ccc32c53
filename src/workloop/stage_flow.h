// The pieces of a stage's run on a claimed card (DataDrivenStrategy::tickCard): git set-up,
// the agent stage, the approval hand-off, the sensor gate, the parking of blocked cards, and
// the failure routing every card flow shares.
//
//   workloop::failWithConfig(loop, stage, card, execID, "implement failed: ...");
//   workloop::recordFailure(loop, "implement: ...", card.CardID);
//
// Failure routing never fails its caller: each platform step runs under a deadline of its
// own that does not derive from the tick, is retried on 429 and 5xx, and a failed step is
// logged and does not keep the later steps from running.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"
#include "workloop/card_in_hand.h"
#include "workloop/envelope.h"
#include "workloop/ship.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// The deadline of one failure-routing or parking step.
inline constexpr base::Duration kRoutingStepTimeout = std::chrono::seconds(10);
// The deadline of the claim and the git set-up.
inline constexpr base::Duration kSetupTimeout = std::chrono::seconds(600);
// Where failure routing places a moved card in its target column.
inline constexpr double kFailureMovePosition = 1024;

// --- Failure routing (failure_routing.cpp) ---

// Transient: anything but a platform status error, and status 429 and 5xx.
bool isTransientError(const base::Error& err);
// Up to 3 attempts, waiting 1 s then 2 s (on `clock`) after a transient failure; a
// permanent error or an ended context returns at once.
[[nodiscard]] base::Status retryWithBackoff(const base::Context& ctx, base::Clock& clock,
                                            const std::function<base::Status()>& op);
// Adds label to the card unless it is there already (read, then write the whole list).
[[nodiscard]] base::Status addCardLabel(const base::Context& ctx, Loop& loop,
                                        std::string_view boardID, std::string_view cardID,
                                        std::string_view label);
// Takes the agent the claim put on the card off it again; a failure logs failureMessage.
void releaseCard(Loop& loop, const DiscoverResult& card, std::string_view failureMessage);
// Fails the execution, labels "blocked" when target is "blocked", moves the card to the
// first column of target, takes the agent off the card and forgets its session.
void failExecutionTo(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                     const std::string& message, const std::string& target);
// failExecutionTo without label and move: the card stays in its column.
void failDocExecution(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                      const std::string& message);
// Routes by the stage's on_failure and the card's failure threshold.
void failWithConfig(Loop& loop, const keldra::StageConfig& stage, const DiscoverResult& card,
                    const std::string& executionID, const std::string& message);
// Health record, "card failure" line, the card's failure book, and an immediate next poll.
void recordFailure(Loop& loop, const std::string& message, const std::string& cardID = {});

// --- Agent stage (stage_agent.cpp) ---

const base::Error& errUntrackableApproval();

[[nodiscard]] base::Result<llmStageResult> executeLLM(
    const base::Context& ctx, const base::Context& stageCtx, const DataDrivenStrategy& s,
    Loop& loop, const DiscoverResult& card, const std::string& executionID, const std::string& dir,
    const CleanupFn& cleanup);
[[nodiscard]] base::Result<llmStageResult> runLLMStage(const base::Context& ctx, Loop& loop,
                                                       const DataDrivenStrategy& s,
                                                       const DiscoverResult& card,
                                                       const std::string& executionID,
                                                       const std::string& dir);
[[nodiscard]] base::Result<implementResult> handleApproval(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& s, Loop& loop,
    const DiscoverResult& card, const std::string& executionID, const std::string& dir,
    const CleanupFn& cleanup, const implementResult& impl);

// --- Parking (stage_parking.cpp) ---

// Labels the card "awaiting-approval", writes the note, releases the card and aborts the
// execution; gives status "awaiting_approval".
[[nodiscard]] base::Result<implementResult> parkForApproval(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& s, Loop& loop,
    const DiscoverResult& card, const std::string& executionID, const std::string& dir,
    const CleanupFn& cleanup, const implementResult& impl);
// Labels the card "blocked" and parks it; false when the label could not be written.
bool parkForBlocked(Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
                    const std::string& executionID, const std::string& reason);
// Commits and pushes the work so far and labels the budget pass; false (with the escalated
// error) when there is nothing to keep or the passes are used up.
[[nodiscard]] base::Result<bool> checkpointAndSuspend(const base::Context& ctx, Loop& loop,
                                                      const DataDrivenStrategy& s,
                                                      const DiscoverResult& card,
                                                      const std::string& dir, bool branchRecovered,
                                                      const base::Error& suspension);
// A custom stage without a prompt: the execution "skipped", the card released.
void skipNoPromptStage(Loop& loop, const DiscoverResult& card, const std::string& executionID);
// Why the merge gate refuses to ship an already-merged card directly; empty: no veto.
std::string mergedPRShortcutBlocked(const base::Context& ctx, Loop& loop,
                                    const DiscoverResult& card);

// --- Git set-up and sensors (stage_flow.cpp) ---

struct GitSetup {
  std::string repoDir{};
  std::string branch{};
  bool branchRecovered = false;
  CleanupFn cleanup = [] {};
};

[[nodiscard]] base::Result<GitSetup> gitSetupWithConfig(const base::Context& ctx,
                                                        const base::Context& setupCtx,
                                                        const keldra::StageConfig& stage,
                                                        Loop& loop, const DiscoverResult& card);
[[nodiscard]] base::Result<std::optional<sensorResults>> runSensors(const base::Context& ctx,
                                                                    const DataDrivenStrategy& s,
                                                                    const DiscoverResult& card,
                                                                    const std::string& executionID,
                                                                    const std::string& dir);

}  // namespace harbinet::workloop
