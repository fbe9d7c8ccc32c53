// Failure routing shared by the card flows: failing a card's execution, moving it to the
// column its stage names for failures (or to "blocked" at the failure threshold), and
// counting the failure in the loop's failure book.
//
//   failWithConfig(ctx, strategy, loop, card, execID, "git push: " + err.message());
//   cleanup();
//   recordFailure(loop, "git push: " + err.message(), card.CardID);
//
// The card flows also ask the parking flows whether they took a card; those live with the
// stage flow and answer "not parked" until a card can be parked.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/logger.h"
#include "workloop/card_in_hand.h"
#include "workloop/envelope.h"
#include "workloop/ship.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// Fails the execution and moves the card: to "blocked" (with the label) once this failure
// reaches the workspace's failure threshold, else to on_failure's column type unless the
// stage stays in its column, else nowhere.
void failWithConfig(const base::Context& ctx, const DataDrivenStrategy& strategy, Loop& loop,
                    const DiscoverResult& card, const std::string& executionID,
                    std::string_view message);
// Fails the execution, labels the card "blocked" when target is "blocked", moves it to the
// first column of the target type (none: no move), and removes the runner from the card.
void failExecutionTo(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                     const std::string& executionID, std::string_view message,
                     std::string_view target);
// failExecutionTo without a label or a move: the card stays in its column.
void failDocExecution(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                      const std::string& executionID, std::string_view message);
// Health account, failure book, idle back-off back to 0 and an immediate next poll.
void recordFailure(Loop& loop, std::string_view message, std::string_view cardID);
// Adds a label to the card unless it has it; an empty label is a success.
[[nodiscard]] base::Status addCardLabel(const base::Context& ctx, Loop& loop,
                                        std::string_view boardID, std::string_view cardID,
                                        std::string_view label);

// The parking flows the commit flow hands special resolutions to. Each answers whether it
// took the card; false lets the commit flow go on as for any other result.
bool parkForRuntimeProof(const base::Context& tickCtx, const DataDrivenStrategy& strategy,
                         Loop& loop, const DiscoverResult& card, const std::string& executionID,
                         const CleanupFn& cleanup, const telemetry::Logger& logger,
                         llmStageResult& result);
bool parkForReconcile(const base::Context& tickCtx, const DataDrivenStrategy& strategy, Loop& loop,
                      const DiscoverResult& card, const std::string& executionID,
                      const CleanupFn& cleanup, const telemetry::Logger& logger,
                      llmStageResult& result);
bool parkForBlocked(const base::Context& tickCtx, const DataDrivenStrategy& strategy, Loop& loop,
                    const DiscoverResult& card, const std::string& executionID,
                    std::string_view reason, const telemetry::Logger& logger);
bool cardRequiresRuntimeProof(const base::Context& ctx, Loop& loop, const DiscoverResult& card);

}  // namespace harbinet::workloop
