// The agent kinds: "llm" runs the stage's agent (and commits a code-writing stage's work),
// "sensor" runs one sensor over the checkout. Both answer with a decision.
#include <fmt/format.h>

#include <array>

#include "keldra/pipeline.h"
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/prompts/budget_suspend.h"
#include "workloop/ship/ship.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// The statuses the commit flow leaves when it parked or closed the card instead of pushing.
constexpr std::array<std::string_view, 4> kParkedStatuses = {
    "runtime_proof_parked", "duplicate_closed", "reconcile_parked", "blocked_parked"};

// Lays the step's parameters over the stage's llm settings. A parameter that is absent, or a text
// that is empty, leaves the stage's own value standing; llm.enabled is the exception and is
// switched on regardless, since the step itself asks for a run.
void overrideLLM(const Step& step, keldra::StageConfig& c) {
  c.llm.enabled = true;
  if (auto v = textParam(step, "stage"); v && !v->empty()) c.llm.stage = *v;
  if (auto v = textParam(step, "post_process_kind"); v && !v->empty()) {
    c.llm.post_process_kind = *v;
  }
  // Non-text entries of the tool list are skipped, not refused.
  if (auto tools = step.params.find("tools"); tools != step.params.end() && tools->is_array()) {
    // A given list replaces the stage's tools instead of adding to them: stage tools [a, b] with
    // step tools [c] give [c], and an empty list leaves none.
    c.llm.tools.clear();
    for (const base::json::Value& t : *tools) {
      if (t.is_string()) c.llm.tools.push_back(t.get<std::string>());
    }
  }
  if (auto v = flagParam(step, "inject_directives")) c.llm.inject_directives = *v;
  if (auto v = flagParam(step, "approval_enabled")) c.llm.approval_enabled = *v;
  if (auto v = flagParam(step, "use_minimal_prompt_when_unauthored")) {
    c.llm.use_minimal_prompt_when_unauthored = *v;
  }
}

// Runs the agent, stores its result in the walk state and, for code-writing stages, hands it to
// the commit flow. Besides a decision it can return suspendedError or salvagedError, which end the
// step as an error although the work was parked or saved; callers have to tell these from real
// failures.
base::Result<StepOutcome> llmStep(const base::Context& ctx, WalkState& st, const Step& step) {
  auto found = requireCard(st, step);
  if (!found) return base::fail(found.error());
  const DiscoverResult& card = **found;
  Loop& loop = loopFromWalk(st);
  const base::Context& loopCtx = loopContextFromWalk(st);
  // The strategy and stage used below both come from scope, so it must stay alive until the step
  // returns.
  StageOverride scope(loop, strategyFromWalk(st),
                      [&](keldra::StageConfig& c) { overrideLLM(step, c); });
  const keldra::StageConfig& stage = scope.config();
  const bool recovered = st.GetFlag(kVarBranchRecovered);
  const CleanupFn cleanup = gitCleanupFromWalk(st);
  st.Logger.info("stage started",
                 {{"stage", stage.llm.stage}, {"role", stage.role}, {"card_id", card.CardID}});

  // Parking and salvage run under the loop's context: they must still work when the card's
  // time is what ended the run.
  auto ran =
      executeLLM(loopCtx, ctx, scope.strategy(), loop, card, st.ExecutionID, st.RepoDir, cleanup);
  if (!ran) {
    const base::Error& err = ran.error();
    // Running out of budget is handled apart from other errors, but only where the stage creates a
    // branch. A checkpoint that fails reports its own error, one that took hold suspends the walk,
    // and one that declined passes the budget error on without trying salvage.
    if (base::as<budgetSuspendError>(err) && stage.git.action == "create_branch") {
      auto suspended =
          checkpointAndSuspend(loopCtx, loop, scope.strategy(), card, st.RepoDir, recovered, err);
      if (!suspended) return base::fail(suspended.error());
      if (*suspended) return base::fail(lifecycle::suspendedError);
      return base::fail(err);
    }
    if (salvageCommittedImplement(loopCtx, scope.strategy(), loop, card, st.ExecutionID, st.RepoDir,
                                  st.Branch, recovered, loop.Account().lastTurnTokens() == 0, err,
                                  st.Logger)) {
      // Set before returning so that the rest of the walk knows this execution is no longer its to
      // close. The suspended exits below set it for the same reason, while the budget checkpoint
      // above does not.
      st.Variables[std::string(kVarExecutionReleased)] = true;
      return base::fail(lifecycle::salvagedError);
    }
    return base::fail(err);
  }
  st.LLMResult = std::move(*ran);
  // result refers to the object inside st, not to a copy, so a status the commit flow writes is
  // visible both here and to later readers of the walk state. Assigning st.LLMResult again would
  // leave the reference dangling.
  llmStageResult& result = *std::any_cast<llmStageResult>(&st.LLMResult);
  st.LLMRawOutput = result.rawOutput;

  // Waiting for approval leaves before the commit flow, so nothing is pushed by this step.
  if (result.implResult && result.implResult->Status == "awaiting_approval") {
    st.Variables[std::string(kVarExecutionReleased)] = true;
    return base::fail(lifecycle::suspendedError);
  }
  if (result.decision.empty()) {
    st.Logger.info("stage completed", {{"stage", stage.llm.stage}, {"card_id", card.CardID}});
  } else {
    st.Logger.info(
        "stage completed",
        {{"stage", stage.llm.stage}, {"card_id", card.CardID}, {"decision", result.decision}});
  }

  // All three conditions must hold before anything is committed: the agent had a prompt, the stage
  // works on a branch, and its post-processing kind is the code-writing one. Otherwise the agent's
  // decision is returned directly.
  if (result.decision != "no_prompt" && stage.git.action == "create_branch" &&
      stage.llm.EffectivePostProcessKind() == keldra::kPostProcessWritesCode) {
    auto ended = gitCommitAndPush(loopCtx, ctx, scope.strategy(), loop, card, st.ExecutionID,
                                  st.RepoDir, st.Branch, recovered, cleanup, st.Logger, result);
    if (!ended) return base::fail(ended.error());
    // True means the commit flow finished without a push to follow up. A status such as
    // "duplicate_closed" suspends the walk, while any other status, or no implResult, becomes the
    // decision "no_changes". False falls through to the agent's own decision.
    if (*ended) {
      const std::string status = result.implResult ? result.implResult->Status : std::string();
      if (std::ranges::find(kParkedStatuses, status) != kParkedStatuses.end()) {
        st.Variables[std::string(kVarExecutionReleased)] = true;
        return base::fail(lifecycle::suspendedError);
      }
      return StepOutcome{.decision = "no_changes"};
    }
  }
  return StepOutcome{.decision = result.decision};
}

base::Result<StepOutcome> sensorStep(const base::Context& ctx, WalkState& st, const Step& step) {
  std::optional<std::string> name = textParam(step, "name");
  if (!name || name->empty()) {
    return base::fail(configError("sensor step missing required param 'name'"));
  }
  auto found = requireCard(st, step);
  if (!found) return base::fail(found.error());
  keldra::SensorDef def{.name = *name,
                        .on_pass = textParamOr(step, "on_pass", ""),
                        .on_fail = textParamOr(step, "on_fail", "")};
  if (const base::json::Value* config = objectParam(step, "config")) def.config = *config;
  Loop& loop = loopFromWalk(st);
  // The stage's sensor list is replaced by this single definition, so sensors configured on the
  // stage do not run along with it.
  StageOverride scope(loop, strategyFromWalk(st),
                      [&](keldra::StageConfig& c) { c.sensors = {def}; });
  auto sensed = runSensors(ctx, scope.strategy(), **found, st.ExecutionID, st.RepoDir);
  if (!sensed) return base::fail(sensed.error());
  // No result is not an error: the step succeeds without a decision, and st.SensorResult keeps
  // whatever it held before.
  if (!*sensed) return StepOutcome{};
  st.SensorResult = **sensed;
  return StepOutcome{.decision = (*sensed)->decision};
}

}  // namespace

// The keys are the kind names a lifecycle step uses, so renaming one breaks the lifecycles that
// name it.
void registerAgentKinds(lifecycle::Handlers& h) {
  h["llm"] = llmStep;
  h["sensor"] = sensorStep;
}

}  // namespace harbinet::workloop
