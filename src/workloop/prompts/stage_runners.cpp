// The classic stage runners: prompt, agent run, recorded prompt, decoded answer.
#include "workloop/prompts/stage_runners.h"

#include <utility>

#include "workloop/prompts/budget_suspend.h"
#include "workloop/prompts/prompts.h"
#include "workloop/prompts/stage_answers.h"
#include "workloop/prompts/stage_records.h"

namespace harbinet::workloop {

namespace {

// Every implementation stage continues the agent's conversation under this stage name.
constexpr std::string_view kImplementSession = "implement";

// Takes effect only when settings_.maxReworkAttempts is 0 or negative. It fills the attempt limit
// shown in the mediator's prompt; nothing in these runners stops a rework on reaching it.
constexpr int64_t kDefaultMaxReworkAttempts = 3;

// How long a run cut short may still take to record its prompt.
constexpr auto kPromptRecordTimeout = std::chrono::seconds(10);

// Dereferencing a run's result for this call is sound only after its error has been checked:
// runAgent sets an error whenever a result is missing.
AgentAnswer answerOf(const llm::Result& result) {
  return AgentAnswer{result.Output, result.StructuredOutput};
}

}  // namespace

// What distinguishes the three implementation stages.
struct StageRunners::Run {
  // The key of the template lookup only. Run options and the stored conversation go by "implement"
  // for all three stages, whatever is named here.
  std::string_view stage;
  BuiltinPrompt builtin;
  // Has to be complete, bridge rule included, before runImplementation gets it, because that
  // method takes the Run as const and renders the prompt straight away.
  PromptContext pc;
  // The log text for an answer without an envelope. Like stage it is a view, so it must point at
  // text that outlives the run; the callers pass literals.
  std::string_view proseMessage;
  // Only the first implement pass can be cut off by the budget (and resume after it).
  bool budgetSuspends = false;
  // Rework starts a new conversation instead of resuming the last one.
  bool freshSession = false;
};

// Settings, lookup and logger become members, while client, agent and session store are only
// referred to. A lookup that captures by reference also needs its captures to outlive the runners.
StageRunners::StageRunners(const keldra::Client& client, StageAgent& agent,
                           StageRunnerSettings settings, PromptLookup getPrompt,
                           SessionStore* sessions, telemetry::Logger logger)
    : client_(client),
      agent_(agent),
      settings_(std::move(settings)),
      getPrompt_(std::move(getPrompt)),
      sessions_(sessions),
      logger_(std::move(logger)) {}

// The part of the context that is the same for each stage. Callers add their own fields
// afterwards; mediation passes an empty execution ID because its execution has not been opened
// yet.
PromptContext StageRunners::contextFor(const StageCard& card, std::string_view executionID) const {
  PromptContext pc{.Workspace = settings_.workspace,
                   .AgentID = settings_.agentID,
                   .BoardID = card.card.board_id,
                   .CardID = card.card.id,
                   .ExecutionID = std::string(executionID)};
  pc.ContextSources = card.contextSources;
  return pc;
}

// Looks the template up on each call and keeps no copy, so a template that changes between two
// stages is picked up by the later one.
base::Result<std::string> StageRunners::resolve(std::string_view stage, BuiltinPrompt builtin,
                                                const PromptContext& pc) const {
  // Calling an empty std::function throws std::bad_function_call, so a missing lookup is treated
  // like a lookup that found nothing.
  std::string cached = getPrompt_ ? getPrompt_(stage) : std::string();
  return resolvePromptText(cached, stage, settings_.role, builtinFallback(builtin), pc, logger_);
}

// Records the prompt after the run has ended, whether it succeeded or failed, and before the
// caller looks at the error. Callers rely on its closing rule: no error means there is a result.
// The reverse does not hold, since a failed run may still carry one.
llm::Execution StageRunners::runAgent(const base::Context& ctx, std::string_view executionID,
                                      std::string_view prompt, llm::Options opts) {
  llm::Execution run = agent_.Execute(ctx, prompt, std::move(opts));
  if (ctx.done()) {
    // A run cut short by the card time-out or a forced stop still leaves on its execution
    // the prompt it was given, under a short deadline of its own.
    base::Clock& clock = settings_.clock ? *settings_.clock : base::real_clock();
    // Built on the background context because ctx is already finished and a write under it would
    // have no time left. The ten seconds start here, after the run.
    auto record = clock.with_timeout(base::Context::background(), kPromptRecordTimeout);
    persistPrompt(record.ctx, client_, settings_.agentID, executionID, prompt, logger_);
    record.cancel();
  } else {
    // Failed runs come through here too while ctx is still live. With the empty execution ID of a
    // mediation, persistPrompt writes nothing.
    persistPrompt(ctx, client_, settings_.agentID, executionID, prompt, logger_);
  }
  // The door promises a result whenever there is no error; a door that breaks that promise
  // must not make a stage read an answer that never came.
  if (!run.error && !run.result) run.error = base::Error("agent run gave no result");
  return run;
}

// The path shared by the three implementation stages; the flags in Run decide where they differ. A
// prompt that cannot be resolved returns before the session store is touched or the agent is
// started.
base::Result<implementResult> StageRunners::runImplementation(const base::Context& ctx,
                                                              const StageCard& card,
                                                              std::string_view executionID,
                                                              std::string_view repoDir,
                                                              const Run& run) {
  auto prompt = resolve(run.stage, run.builtin, run.pc);
  if (!prompt) return base::fail(prompt.error());
  // Only implement sets a resume brief; the other two stages hand over an empty one.
  std::string text = withResumeBrief(*prompt, run.pc.ResumeBrief);

  llm::Options opts = agent_.RunOptions("implement");
  opts.WorkingDir = std::string(repoDir);
  if (sessions_) {
    if (run.freshSession) {
      // Done before the run, so a rework that ends without a result does not leave the old
      // conversation to be resumed by the next pass.
      sessions_->Clear(settings_.agentID, card.card.id);
    } else {
      opts.ResumeSessionID = sessions_->Get(settings_.agentID, card.card.id, kImplementSession);
    }
  }

  // TickCost adds up over the whole tick, earlier runs such as a mediation included, so this run's
  // share is only known as a difference and the first reading must come before the run.
  const double costBefore = agent_.TickCost();
  llm::Execution exec = runAgent(ctx, executionID, text, std::move(opts));
  // Stands ahead of the error check on purpose: a run cut off by the budget may carry a result
  // beside its error, and its session ID is what lets the next pass resume that conversation.
  if (sessions_ && exec.result) {
    sessions_->Set(settings_.agentID, card.card.id, kImplementSession, exec.result->SessionID);
  }
  if (exec.error) {
    if (!run.budgetSuspends) return base::fail(*exec.error);
    const double threshold = settings_.budgetSuspendThreshold > 0 ? settings_.budgetSuspendThreshold
                                                                  : kDefaultBudgetSuspendThreshold;
    // With a budget of $5 and the threshold 0.9, the limit is $4.50. If the tick stood at $1.20
    // before the run and at $5.80 after it, the run cost $4.60 and its failure becomes a budget
    // suspension; at $4.00 after it, the cost is $2.80 and the error stays an ordinary one.
    return base::fail(implementRunError(*exec.error, agent_.TickCost() - costBefore,
                                        agent_.BudgetUSD(), threshold));
  }
  return implementFromAnswer(answerOf(*exec.result), run.proseMessage, logger_);
}

// The one stage that sets budgetSuspends and a resume brief, which belong together: the first
// reports the cut-off, the second tells the agent about it when the card comes back.
base::Result<implementResult> StageRunners::implement(const base::Context& ctx,
                                                      const StageCard& card,
                                                      std::string_view executionID,
                                                      std::string_view repoDir) {
  Run run{.stage = "implement",
          .builtin = BuiltinPrompt::kImplement,
          .pc = contextFor(card, executionID),
          .proseMessage = "implement returned prose, treating as done",
          .budgetSuspends = true};
  run.pc.ProjectDirectives =
      fetchDirectives(ctx, client_, settings_.workspace, card.card.board_id, logger_);
  run.pc.ResumeBrief = buildResumeBrief(card.card.labels);
  // Has to follow the last change to the context and precede resolve, which renders the prompt
  // from it. The other runners keep the same order.
  applyBridgeRule(run.pc);
  return runImplementation(ctx, card, executionID, repoDir, run);
}

// Resumes the conversation stored by the first implement pass, so the agent still has its earlier
// work in view and the prompt adds the approval summary.
base::Result<implementResult> StageRunners::implementAfterApproval(
    const base::Context& ctx, const StageCard& card, std::string_view executionID,
    std::string_view repoDir, std::string_view approvalSummary) {
  Run run{.stage = "implement_after_approval",
          .builtin = BuiltinPrompt::kImplementAfterApproval,
          .pc = contextFor(card, executionID),
          .proseMessage = "post-approval returned prose, treating as done"};
  run.pc.ProjectDirectives =
      fetchDirectives(ctx, client_, settings_.workspace, card.card.board_id, logger_);
  run.pc.ApprovalSummary = std::string(approvalSummary);
  applyBridgeRule(run.pc);
  return runImplementation(ctx, card, executionID, repoDir, run);
}

// The new conversation is stored under "implement" again, so a later implement pass for this card
// resumes the rework and not the original run.
base::Result<implementResult> StageRunners::reworkImplement(const base::Context& ctx,
                                                            const StageCard& card,
                                                            std::string_view executionID,
                                                            std::string_view repoDir,
                                                            std::string_view actionPlan) {
  Run run{.stage = "rework_implement",
          .builtin = BuiltinPrompt::kReworkImplement,
          .pc = contextFor(card, executionID),
          .proseMessage = "rework returned prose, treating as done",
          .freshSession = true};
  run.pc.ProjectDirectives =
      fetchDirectives(ctx, client_, settings_.workspace, card.card.board_id, logger_);
  // The fresh conversation remembers nothing of the earlier passes, so the plan is how the
  // mediator's conclusions reach the agent.
  run.pc.ActionPlan = std::string(actionPlan);
  applyBridgeRule(run.pc);
  return runImplementation(ctx, card, executionID, repoDir, run);
}

// Runs before reworkClaim opens an execution, hence the empty execution ID here and in runAgent.
// It does not use the session store.
base::Result<mediationResult> StageRunners::mediateRework(const base::Context& ctx,
                                                          const StageCard& card, int64_t attempt) {
  PromptContext pc = contextFor(card, "");
  pc.ReviewHistory = fetchReviewHistory(ctx, client_, settings_.workspace, card.card.board_id,
                                        card.card.id, logger_);
  // The caller counts from 1: a card with no reworks so far passes 1, and with no limit configured
  // the prompt gets attempt 1 of 3.
  pc.ReworkAttempt = attempt;
  pc.MaxReworkAttempts =
      settings_.maxReworkAttempts > 0 ? settings_.maxReworkAttempts : kDefaultMaxReworkAttempts;
  applyBridgeRule(pc);
  auto prompt = resolve("mediate_rework", BuiltinPrompt::kMediateRework, pc);
  if (!prompt) return base::fail(prompt.error());

  // The mediator only reads the history and the card; it gets no checkout to work in.
  llm::Options opts = agent_.RunOptions("mediate");
  opts.WorkingDir.clear();
  llm::Execution exec = runAgent(ctx, "", *prompt, std::move(opts));
  if (exec.error) return base::fail(*exec.error);
  return mediationFromAnswer(answerOf(*exec.result), card.card.id, logger_);
}

// Starts no agent. The ID it returns is what reworkImplement later records its prompt under.
base::Result<std::string> StageRunners::reworkClaim(const base::Context& ctx,
                                                    const keldra::Card& card,
                                                    std::string_view role) {
  // Asks for the "implement" route because reworkImplement runs with the options of that phase.
  AgentRoute route = agent_.Route("implement");
  auto id = client_.LogExecutionStartWithLLM(
      ctx, {.agent_id = settings_.agentID,
            .workspace_slug = settings_.workspace,
            .action = "rework_card",
            .board_id = card.board_id,
            .card_id = card.id,
            .input_summary = "Reworking card after review rejection: " + card.id,
            .role = std::string(role),
            .prompt_slug = route.promptSlug,
            .model = route.model,
            .provider = route.provider});
  if (!id) return base::fail(base::wrap("log_execution_start", id.error()));
  return id;
}

// Leaves the session store alone, so the review does not continue the implementer's conversation.
base::Result<reviewResult> StageRunners::reviewCode(const base::Context& ctx, const StageCard& card,
                                                    std::string_view executionID,
                                                    std::string_view repoDir) {
  PromptContext pc = contextFor(card, executionID);
  applyBridgeRule(pc);
  auto prompt = resolve("review", BuiltinPrompt::kReview, pc);
  if (!prompt) return base::fail(prompt.error());

  llm::Options opts = agent_.RunOptions("review");
  opts.WorkingDir = std::string(repoDir);
  // Replaces whatever schema the options carried, unlike customStage, which keeps one that is
  // already set.
  opts.OutputSchema = std::string(kReviewOutputSchema);
  llm::Execution exec = runAgent(ctx, executionID, *prompt, std::move(opts));
  if (exec.error) return base::fail(*exec.error);
  AgentAnswer answer = answerOf(*exec.result);
  return decodeDecisionEnvelope(&answer, logger_);
}

void StageRunners::completeReviewExecution(const base::Context& ctx, std::string_view executionID,
                                           const reviewResult& review) {
  // The qualification is needed: inside the class the bare name finds this member and hides the
  // free function.
  workloop::completeReviewExecution(ctx, client_, settings_.agentID, executionID, review, logger_);
}

base::Result<docResult> StageRunners::generateDocs(const base::Context& ctx, const StageCard& card,
                                                   std::string_view executionID,
                                                   std::string_view repoDir) {
  PromptContext pc = contextFor(card, executionID);
  applyBridgeRule(pc);
  auto prompt = resolve("document", BuiltinPrompt::kDocument, pc);
  if (!prompt) return base::fail(prompt.error());

  llm::Options opts = agent_.RunOptions("document");
  opts.WorkingDir = std::string(repoDir);
  llm::Execution exec = runAgent(ctx, executionID, *prompt, std::move(opts));
  if (exec.error) return base::fail(*exec.error);
  return docFromAnswer(answerOf(*exec.result));
}

base::Result<llmStageResult> StageRunners::customStage(const base::Context& ctx,
                                                       const StageCard& card,
                                                       std::string_view executionID,
                                                       std::string_view repoDir,
                                                       const keldra::LLMDef& llm) {
  const std::string kind = llm.EffectivePostProcessKind();
  const bool decides = kind == keldra::kPostProcessProducesDecision;
  PromptContext pc = contextFor(card, executionID);
  // Directives cost a call to the platform, so they are fetched only when the section asks for
  // them or when the minimal prompt may be used.
  if (llm.inject_directives || llm.use_minimal_prompt_when_unauthored) {
    pc.ProjectDirectives =
        fetchDirectives(ctx, client_, settings_.workspace, card.card.board_id, logger_);
  }
  applyBridgeRule(pc);
  // Does not go through resolve, which takes a BuiltinPrompt; the fallback here depends on the
  // stage name and the section's flag.
  std::string cached = getPrompt_ ? getPrompt_(llm.stage) : std::string();
  auto prompt = resolvePromptText(
      cached, llm.stage, settings_.role,
      customStageFallback(llm.stage, settings_.role, llm.use_minimal_prompt_when_unauthored), pc,
      logger_);
  if (!prompt) return base::fail(prompt.error());
  // An empty prompt is an outcome, not an error: the caller gets a decision to route on, and
  // nothing is spent or recorded.
  if (prompt->empty()) {
    logger_.warn("custom LLM stage skipped: no prompt template cached",
                 {{"role", settings_.role}, {"stage", llm.stage}});
    return llmStageResult{.decision = "no_prompt"};
  }

  llm::Options opts = agent_.RunOptions(llm.stage);
  opts.WorkingDir = std::string(repoDir);
  // A deciding stage without a schema of its own answers in the review verdict's shape.
  if (decides && opts.OutputSchema.empty()) opts.OutputSchema = std::string(kReviewOutputSchema);
  llm::Execution exec = runAgent(ctx, executionID, *prompt, std::move(opts));
  if (exec.error) return base::fail(*exec.error);
  const llm::Result& r = *exec.result;
  AgentAnswer answer = answerOf(r);
  llmStageResult out{.rawOutput = r.Output};
  if (decides) {
    out.reviewResult = decodeDecisionEnvelope(&answer, logger_);
    // Copied to the top level so that callers can read out.decision whatever the kind.
    out.decision = out.reviewResult->Decision;
    return out;
  }
  genericLLMOutput g = parseLLMResultGeneric(&answer);
  out.decision = g.Decision;
  // A missing status counts as done, so an answer with only a summary still completes the stage.
  if (kind == keldra::kPostProcessWritesCode) {
    out.implResult = implementResult{
        .Status = g.Status.empty() ? "done" : g.Status, .Summary = g.Summary, .Output = r.Output};
  } else if (kind == keldra::kPostProcessProducesNote) {
    // A note travels in the review result's shape. Kinds matched by no branch return just the raw
    // output and the decision.
    out.reviewResult =
        reviewResult{.Decision = g.Decision, .Summary = g.Summary, .Findings = g.Findings};
  }
  return out;
}

}  // namespace harbinet::workloop
