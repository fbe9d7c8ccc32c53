// One iteration of loop mode: the board's prompts rendered, a fresh agent session in the
// board's working directory, its cost and outcome read back and recorded.
#include <chrono>

#include "telemetry/logger.h"
#include "workloop/loopmode/loop_run.h"
#include "workloop/loopmode/working_dir.h"
#include "workloop/prompts/prompts.h"

namespace harbinet::workloop {

// Renders both prompts, prepares the directory, runs one provider session and turns its result
// into an IterationOutcome. The three preparations come first, so a failure in any of them closes
// the execution record as failed and returns before the provider is called. After the session the
// cost is worked out before the summary and the budget warning, which are built from it. The
// record is closed last, with the same cost and failure verdict that the caller receives. spent_
// is read here but not increased.
IterationOutcome LoopRun::runIteration(const keldra::BoardLoopConfig& loop,
                                       const llm::Provider& provider, const std::string& model,
                                       double sessionCap, int64_t iteration,
                                       const std::string& executionID) const {
  const PromptContext pc{.Workspace = m_.workspaceSlug,
                         .AgentID = m_.agentID,
                         .BoardID = m_.boardID,
                         .ExecutionID = executionID,
                         .Iteration = iteration};
  auto system = renderPrompt(loop.system_prompt, pc);
  if (!system) {
    log::warn("loop mode: system_prompt template render failed — treating iteration as failed",
              {{"board_id", m_.boardID}, {"error", system.error()}});
    finishExecution(executionID, "failed", "template render error: " + system.error().message());
    return {};
  }
  auto body = renderPrompt(loop.loop_prompt, pc);
  if (!body) {
    log::warn("loop mode: loop_prompt template render failed — treating iteration as failed",
              {{"board_id", m_.boardID}, {"error", body.error()}});
    finishExecution(executionID, "failed", "template render error: " + body.error().message());
    return {};
  }
  // The manifest is appended after rendering, so tool names are not read as template text.
  const std::string prompt = *body + toolManifest(loop.tools);

  auto dir = loopWorkingDir(m_.cfg.Git.BaseDir, m_.boardID);
  if (!dir) {
    log::warn("loop mode: failed to create working dir — treating iteration as failed",
              {{"board_id", m_.boardID},
               {"dir", m_.cfg.Git.BaseDir + "/loop/" + m_.boardID},
               {"error", dir.error()}});
    finishExecution(executionID, "failed", "working dir error: " + dir.error().message());
    return {};
  }

  // A negative limit is clamped to 0. The run context is derived from ctx_, so stopping the runner
  // ends the session as well as the time limit does.
  base::ContextWithCancel run = base::with_timeout(
      ctx_, std::chrono::seconds(std::max<int64_t>(loop.iteration_timeout_seconds, 0)));
  llm::Options opts{.SystemPrompt = *system,
                    .Model = model,
                    .MaxBudgetUSD = sessionCap,
                    .WorkingDir = *dir,
                    .AllowedTools = loop.tools,
                    .MCPConfigPath = m_.cfg.LLM.MCPConfigPath,
                    .PermissionMode = m_.cfg.LLM.PermissionMode,
                    .DangerouslySkipPermissions = m_.cfg.LLM.DangerouslySkipPermissions,
                    .ContextDirs = m_.cfg.LLM.ContextDirs,
                    .AnthropicAPIKey = m_.cfg.LLM.AnthropicAPIKey};
  // The cast gives null for a provider that does not report capabilities. Such a provider, or one
  // without structured output, runs without the schema.
  if (auto* capable = dynamic_cast<const llm::CapabilityProvider*>(&provider);
      capable != nullptr && capable->Capabilities().StructuredOutput) {
    opts.OutputSchema = loopOutcomeSchema();
  }

  const auto started = std::chrono::steady_clock::now();
  llm::Execution exec = provider.Execute(run.ctx, prompt, opts);
  const base::Duration took =
      std::chrono::duration_cast<base::Duration>(std::chrono::steady_clock::now() - started);
  // Out of time: the iteration's own limit ended it, not the runner's stop.
  const bool timedOut = run.ctx.done() && !ctx_.done();
  // Must stay after timedOut is read: cancelling also marks run.ctx as done, and a session that
  // ended normally would then look timed out.
  run.cancel();

  // An error and a result can arrive together, so cost, tokens and outcome are still read from a
  // failed session.
  const llm::Result* result = exec.result ? &*exec.result : nullptr;
  if (exec.error && !ctx_.done()) {
    log::warn("loop mode: agent session failed",
              {{"board_id", m_.boardID}, {"iteration", iteration}, {"error", *exec.error}});
  }
  IterationOutcome out;
  out.cost = resultCost(result, model);
  out.failed = iterationFailed(exec.error.has_value(), timedOut, result);
  if (result != nullptr) out.outcome = decodeLoopOutcome(result->StructuredOutput);

  // The provider's own duration is preferred; the measured time stands in when there is no result.
  const base::Duration duration = result != nullptr ? result->Duration : took;
  std::string summary = iterationSummary(out.cost, duration, out.outcome);
  // spent_ must not yet include this iteration, because budgetWarning adds the cost itself;
  // counted twice, the warning would come early.
  if (auto warning = budgetWarning(spent_, out.cost, loop.budget_usd, sessionCap)) {
    summary += " — " + *warning;
    log::warn("loop mode: " + *warning, {{"board_id", m_.boardID}, {"iteration", iteration}});
  }
  const int64_t tokens = result != nullptr ? result->InputTokens + result->OutputTokens : 0;
  finishExecutionWithMetrics(executionID, out.failed ? "failed" : "completed", summary, tokens,
                             out.cost, std::chrono::duration<double>(duration).count());
  return out;
}

}  // namespace harbinet::workloop
