// The failure routing every card flow shares: fail the execution, label and move the card,
// take the agent off it, and keep the failure book that blocks a card after repeated
// failures.
//
//   workloop::failWithConfig(loop, stage, card, execID, "implement failed: ...");
//   workloop::recordFailure(loop, "implement: ...", card.CardID);
//
// Failure routing never fails its caller: each platform step runs under a deadline of its
// own that does not derive from the tick, is retried on 429 and 5xx, and a failed step is
// logged and does not keep the later steps from running.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"
#include "workloop/loop/card_in_hand.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// The deadline of one failure-routing or parking step.
inline constexpr base::Duration kRoutingStepTimeout = std::chrono::seconds(10);
// Where failure routing places a moved card in its target column.
inline constexpr double kFailureMovePosition = 1024;

// Transient: anything but a platform status error, and status 429 and 5xx.
bool isTransientError(const base::Error& err);
// Up to 3 attempts, waiting 1 s then 2 s (on `clock`) after a transient failure; a
// permanent error or an ended context returns at once.
[[nodiscard]] base::Status retryWithBackoff(const base::Context& ctx, base::Clock& clock,
                                            const std::function<base::Status()>& op);
// Adds label to the card unless it is there already (read, then write the whole list).
// Removes every occurrence of label from the card. Never fails its caller.
void removeLabel(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                 std::string_view label);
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
}  // namespace harbinet::workloop
