// The hand-over from a stage's run to its effects: committing and pushing the work of a
// code-writing stage, the post actions of the stage (pull request, ship, labels, notes,
// moves), shipping a card to its next column, and the salvage of committed work after a
// failed implement turn. The stage flow (stage_flow.cpp) calls these in this order:
//
//   auto finished = workloop::gitCommitAndPush(ctx, tickCtx, strategy, loop, card, execID,
//                                              checkout, branch, recovered, cleanup,
//                                              logger, result);
//   if (!finished) return finished.error();
//   if (*finished) return {};
//   return workloop::postActionWithConfig(ctx, tickCtx, strategy, loop, card, execID,
//                                         checkout, branch, result, sensors, cleanup, logger);
//
// The records handed over (the stage result of envelope.h, sensorResults below) are plain
// values owned by the caller.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "telemetry/logger.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/prompts/envelope.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// What the sensors of a stage said about the checkout.
struct sensorResults {
  bool allPassed = true;
  std::string findings;            // one line per finding, joined by line feeds
  std::string summary;             // "name: summary" per evaluated sensor, joined by "; "
  std::string decision;            // the pass or failure decision the sensors map to
  bool hasFailureMapping = false;  // some sensor of the stage declares on_fail
};

// Commits and pushes the work of a code-writing stage. True means the card's tick ended
// here (no changes, closed as duplicate, parked); false hands on to postActionWithConfig.
[[nodiscard]] base::Result<bool> gitCommitAndPush(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& strategy,
    Loop& loop, const DiscoverResult& card, const std::string& executionID,
    const std::string& checkout, const std::string& branch, bool branchRecovered,
    const CleanupFn& cleanup, const telemetry::Logger& logger, llmStageResult& result);

// Applies the stage's post actions: pull request, ship, review verdicts, success actions.
[[nodiscard]] base::Status postActionWithConfig(
    const base::Context& ctx, const base::Context& tickCtx, const DataDrivenStrategy& strategy,
    Loop& loop, const DiscoverResult& card, const std::string& executionID,
    const std::string& checkout, const std::string& branch,
    const std::optional<llmStageResult>& result, const std::optional<sensorResults>& sensors,
    const CleanupFn& cleanup, const telemetry::Logger& logger);

// Records the branch and pull request on the card, completes the execution and moves the
// card to the first column of columnType ("review" when empty). An empty branch keeps the
// branch the card's description records.
[[nodiscard]] base::Status ship(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                                const std::string& executionID, const std::string& branch,
                                const std::string& prURL, const std::string& columnType,
                                const std::vector<std::string>& warnings);

// After a failed implement turn: when the branch already holds committed work, pushes it,
// opens the pull request and ships, so the card is not failed for a flaky last turn. True
// when the card was salvaged.
bool salvageCommittedImplement(const base::Context& ctx, const DataDrivenStrategy& strategy,
                               Loop& loop, const DiscoverResult& card,
                               const std::string& executionID, const std::string& checkout,
                               const std::string& branch, bool branchRecovered, bool emptyTurn,
                               const base::Error& cause, const telemetry::Logger& logger);

}  // namespace harbinet::workloop
