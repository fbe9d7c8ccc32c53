// The pieces of a stage's run on a claimed card (DataDrivenStrategy::tickCard): git set-up,
// the agent stage with its approval hand-off, and the sensor gate. What follows a run lives
// further down the road: the commit and post actions in ship/, parking in park/, failure
// routing in claim/.
//
//   auto git = workloop::gitSetupWithConfig(ctx, setupCtx, stage, loop, card);
//   auto result = workloop::executeLLM(ctx, stageCtx, strategy, loop, card, execID,
//                                      git->repoDir, git->cleanup);
#pragma once

#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/prompts/envelope.h"
#include "workloop/ship/ship.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// The deadline of the claim and the git set-up.
inline constexpr base::Duration kSetupTimeout = std::chrono::seconds(600);

// --- Agent stage (stage_agent.cpp) ---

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

// --- Git set-up and sensors (stage_flow.cpp) ---

struct GitSetup {
  std::string repoDir{};
  std::string branch{};
  bool branchRecovered = false;
  CleanupFn cleanup = [] {};
};

// Fails a card whose git set-up failed (failure routing, failure book); the error to return.
[[nodiscard]] base::Status handleGitFailure(Loop& loop, const keldra::StageConfig& stage,
                                            const DiscoverResult& card,
                                            const std::string& executionID, const base::Error& err);

// The rest of a stage after its agent run: the sensor gate, the commit and push of a
// code-writing branch stage, the post actions. The stage flow and the resume of an
// approved card end here.
[[nodiscard]] base::Status finishStage(const base::Context& ctx, const base::Context& stageCtx,
                                       const DataDrivenStrategy& s, Loop& loop,
                                       const DiscoverResult& card, const std::string& executionID,
                                       const GitSetup& git, std::optional<llmStageResult> result,
                                       const telemetry::Logger& logger);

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
