// The steps the commit, post-action and ship flows (ship.h) are made of, for the other card
// flows (rework, lifecycle steps) that take one of them on its own.
//
//   auto st = workloop::moveCardToColumnType(ctx, loop, ws, card.BoardID, card.CardID, "done");
//   if (!st && base::is(st.error(), workloop::ErrNoColumnOfType)) { /* board lacks it */ }
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "forge/provider.h"
#include "keldra/pipeline.h"
#include "telemetry/logger.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/prompts/envelope.h"
#include "workloop/ship/ship.h"

namespace harbinet::git {
class Manager;
}

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// Opens a pull request through the loop's forge ("no forge driver" when it has none).
[[nodiscard]] base::Result<std::string> openChange(const base::Context& ctx, const Loop& loop,
                                                   const std::string& checkout,
                                                   const forge::OpenChangeInput& in);

// The branch a pull request of the card merges into: the card's integration branch when the
// stage's git base_ref asks for it and the card has one, else its default branch.
std::string targetBranchOf(const keldra::StageConfig& stage, const DiscoverResult& card);

// The board has no column of the wanted type.
extern const base::Error ErrNoColumnOfType;

// Moves the card to the first column whose type is columnType, at position 1024.
// Errors: "get_board: %w"; "no column with type %q found" (with ErrNoColumnOfType).
[[nodiscard]] base::Status moveCardToColumnType(const base::Context& ctx, Loop& loop,
                                                std::string_view ws, std::string_view boardID,
                                                std::string_view cardID,
                                                std::string_view columnType);

// A rework that was pushed goes back to review: moved, its helpers removed, its execution
// completed. The card's pull-request fields stay as they are.
[[nodiscard]] base::Status reworkShip(const base::Context& ctx, Loop& loop,
                                      const DiscoverResult& card, const std::string& executionID,
                                      const std::string& branch, const std::string& prURL);

// Adds "documented" and completes the execution with "Card documented". Failures only log.
void tagDocumented(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                   const std::string& executionID);

// The action's platform effects, in order: review notes cleaned or written, learning
// appended, the move (not for "hero" stages, which ship instead), unassignments. Stops at
// the first failure.
[[nodiscard]] base::Status applyActionFlags(const base::Context& tickCtx,
                                            const DataDrivenStrategy& strategy, Loop& loop,
                                            const DiscoverResult& card,
                                            const std::optional<llmStageResult>& result,
                                            const std::optional<sensorResults>& sensors,
                                            const telemetry::Logger& logger,
                                            const keldra::ActionDef& action);
// add_label (or, on a documentation stage, "documented") and remove_label. Never fails.
void applyLabelActions(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                       const std::string& executionID, bool docStage,
                       const keldra::ActionDef& action);
// Mirrors a review to the forge as a review or a comment (git.review_mode). Never fails.
void postReviewToGitHub(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                        const std::string& checkout, const reviewResult& review,
                        const telemetry::Logger& logger);

// Whether the remote's copy of branch holds the checkout's HEAD (false when the remote has
// no such branch, or a commit this checkout cannot place).
[[nodiscard]] base::Result<bool> remoteHoldsHead(const base::Context& ctx, const git::Manager& mgr,
                                                 const std::string& checkout,
                                                 const std::string& branch);

// The commit flow's notes and its duplicate close.
void writeNoChangesNote(const base::Context& tickCtx, Loop& loop, const DiscoverResult& card,
                        const llmStageResult& result, std::string_view stage);
void closeAsDuplicate(const base::Context& ctx, const base::Context& tickCtx, Loop& loop,
                      const DiscoverResult& card, const std::string& executionID,
                      const CleanupFn& cleanup, const telemetry::Logger& logger,
                      llmStageResult& result, std::string_view stage);

// The merge hand-off of an approved review. Both change `action` so that applyActionFlags
// leaves the card where the outcome wants it.
void enqueueForMerge(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                     keldra::ActionDef& action, const telemetry::Logger& logger);
// True when the gate ran (an approved review of a card with a pull request).
bool applyApproveMergeGate(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                           const std::string& checkout, keldra::ActionDef& action,
                           const std::optional<llmStageResult>& result,
                           const telemetry::Logger& logger);
// Documentation stages: warns (and leaves a note) when the card's pull request is stuck.
void verifyPRMerge(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                   const std::string& checkout, const telemetry::Logger& logger);

// Why the merge gate refuses to ship an already-merged card directly; empty: no veto.
std::string mergedPRShortcutBlocked(const base::Context& ctx, Loop& loop,
                                    const DiscoverResult& card);

// The learning line a stage leaves on the board definition: "[card] title: findings" from
// the review's findings, else from the sensors' findings; "" when neither has any.
std::string learningFromSources(std::string_view cardID, std::string_view title,
                                const std::optional<llmStageResult>& result,
                                const std::optional<sensorResults>& sensors);

}  // namespace harbinet::workloop
