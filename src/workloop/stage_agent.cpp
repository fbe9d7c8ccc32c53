// The agent run of a stage: the loop's door to the agent, the runners of the fixed stages
// (implement, implement after approval, review, document) and of custom stages, and the
// approval hand-off of an implement run that asks a human first.
#include <fmt/format.h>

#include "config/config.h"
#include "health/collector.h"
#include "keldra/directives.h"
#include "workloop/budget_suspend.h"
#include "workloop/loop.h"
#include "workloop/prompts.h"
#include "workloop/sessions.h"
#include "workloop/stage_flow.h"

namespace harbinet::workloop {

// Runs the agent for one stage of a card and turns its answer into a typed result. executeLLM
// picks a runner by the configured stage name: document, implement and review have their own, and
// other names go to runLLMStage. A runner fills a prompt context, resolves the prompt text, and
// hands it to runAgent, which calls Loop::execute, measures the cost and records the prompt on the
// execution. The answer is then decoded. Only the implement path can continue into handleApproval,
// which runs the agent a second time, gives a blocked result or parks the card.
llm::Execution Loop::execute(const base::Context& ctx, std::string_view prompt, llm::Options opts) {
  keldra::AssignmentLLM routing;
  {
    // The lock covers just the copy, so it is not held during the agent run, and a routing change
    // made meanwhile does not touch a run that has already started.
    std::shared_lock lock(currentAssignmentLLMMu_);
    routing = currentAssignmentLLM_;
  }
  AgentDoor door{.cfg = cfg_,
                 .providers = providers_,
                 .defaultProvider = provider_,
                 .limiter = limiter_.get(),
                 .account = account_,
                 .breaker = breaker_};
  std::string role = strategy_ ? strategy_->Name() : std::string();
  return executeAgent(ctx, prompt, std::move(opts), door, role, routing);
}

// Routing and budget override are copied under one lock, so the two belong to the same moment.
// Without a strategy the role and the allowed tools keep their defaults.
llm::Options Loop::llmOpts(std::string_view phase) const {
  StageLLM stage;
  if (strategy_) {
    stage.role = strategy_->Name();
    stage.allowedTools = strategy_->AllowedTools();
  }
  {
    std::shared_lock lock(currentAssignmentLLMMu_);
    stage.routing = currentAssignmentLLM_;
    stage.cardBudgetOverride = currentCardBudgetOverride_;
  }
  return workloop::llmOpts(cfg_, stage, phase);
}

// Best effort: an empty execution id, prompt or agent id skips the write, and a failed write is
// only logged, so the outcome of the agent run never depends on it.
void Loop::persistPrompt(const base::Context& ctx, std::string_view executionID,
                         std::string_view prompt) const {
  std::string agent = AgentID();
  if (executionID.empty() || prompt.empty() || agent.empty()) return;
  if (auto st = client_->UpdateExecutionPrompt(ctx, agent, executionID, prompt); !st) {
    log::warn("failed to persist rendered prompt",
              {{"execution_id", executionID}, {"error", st.error()}});
  }
}

void Loop::reportCost(const base::Context& ctx, std::string_view executionID) const {
  workloop::reportCost(ctx, *client_, AgentID(), executionID, account_);
}

// Gives an empty string while the client has no agent; persistPrompt takes that as a reason to
// skip its write.
std::string Loop::AgentID() const {
  auto agent = client_->agent();
  return agent ? agent->id : std::string();
}

namespace {

constexpr size_t kProseSummaryBytes = 500;
constexpr size_t kProsePrefixBytes = 200;
constexpr auto kPromptRecordTimeout = std::chrono::seconds(10);

// A failed fetch gives an empty string instead of an error, so the stage still runs, just without
// directives.
std::string fetchDirectives(const base::Context& ctx, Loop& loop, const std::string& boardID) {
  keldra::ProjectDirectives d;
  auto st = loop.Client().GetProjectDirectives(ctx, loop.Config().Keldra.WorkspaceSlug, boardID, d);
  if (!st) {
    log::warn("failed to fetch project directives, proceeding without", {{"error", st.error()}});
    return {};
  }
  return keldra::Format(d);
}

// Holds what the runners have in common. Directives, resume brief and approval summary stay unset
// here, and a runner that needs them adds them before it resolves its prompt.
PromptContext baseContext(Loop& loop, const DiscoverResult& card, const std::string& executionID) {
  return PromptContext{.Workspace = loop.Config().Keldra.WorkspaceSlug,
                       .AgentID = loop.AgentID(),
                       .BoardID = card.BoardID,
                       .CardID = card.CardID,
                       .ExecutionID = executionID,
                       .ContextSources = card.ContextSources};
}

// The key is role and stage joined by a colon, so role "dev" with stage "review" looks up
// "dev:review". A miss gives an empty string, which a caller cannot tell from a cached empty text.
std::string cachedPrompt(Loop& loop, std::string_view role, std::string_view stage) {
  auto cache = loop.promptCacheSnapshot();
  auto it = cache.find(std::string(role) + ":" + std::string(stage));
  return it == cache.end() ? std::string() : it->second;
}

// An implement-shaped answer: the envelope, or the prose as a finished summary.
implementResult decodeImplement(const llm::Result& r, std::string_view proseMessage) {
  AgentAnswer answer{r.Output, r.StructuredOutput};
  implementResult out;
  if (!decodeLLMEnvelope(&answer, out)) {
    log::info(proseMessage, {{"output_prefix", truncateWithEllipsis(r.Output, kProsePrefixBytes)}});
    // The whole struct is replaced, so nothing a failed decode may have left in it survives.
    // Status "done" lets a prose answer count as a finished run.
    out = implementResult{.Status = "done",
                          .Summary = truncateWithEllipsis(r.Output, kProseSummaryBytes)};
  }
  // Set after both branches, because the prose branch has just overwritten the struct. It keeps
  // the full text, while a prose summary is cut to kProseSummaryBytes.
  out.Output = r.Output;
  return out;
}

struct AgentTurn {
  llm::Execution run;
  double costDelta = 0;
};

AgentTurn runAgent(const base::Context& ctx, Loop& loop, const std::string& executionID,
                   const std::string& prompt, llm::Options opts) {
  double before = loop.Account().tickCost();
  AgentTurn turn{.run = loop.execute(ctx, prompt, std::move(opts))};
  turn.costDelta = loop.Account().tickCost() - before;
  if (ctx.done()) {
    // A run cut short by the card time-out or a forced stop still leaves on its execution
    // the prompt it was given, under a short deadline of its own.
    auto record = loop.Clock().with_timeout(base::Context::background(), kPromptRecordTimeout);
    loop.persistPrompt(record.ctx, executionID, prompt);
    record.cancel();
  } else {
    loop.persistPrompt(ctx, executionID, prompt);
  }
  return turn;
}

// Called before the runners look at the error, so a failed run that still carries a result keeps
// its session for a later attempt. A loop without a session store skips this.
void storeSession(Loop& loop, const DiscoverResult& card, const llm::Execution& run) {
  if (loop.Sessions() && run.result) {
    loop.Sessions()->Set(loop.AgentID(), card.CardID, "implement", run.result->SessionID);
  }
}

// Both implement runners use these options and the same "implement" session key, so the run after
// an approval can resume the session that asked for it.
llm::Options implementOpts(Loop& loop, const DiscoverResult& card, const std::string& dir) {
  llm::Options opts = loop.llmOpts("implement");
  opts.WorkingDir = dir;
  if (loop.Sessions()) {
    opts.ResumeSessionID = loop.Sessions()->Get(loop.AgentID(), card.CardID, "implement");
  }
  return opts;
}

base::Result<implementResult> runImplement(const base::Context& ctx, Loop& loop,
                                           const DataDrivenStrategy& s, const DiscoverResult& card,
                                           const std::string& executionID, const std::string& dir) {
  PromptContext pc = baseContext(loop, card, executionID);
  pc.ProjectDirectives = fetchDirectives(ctx, loop, card.BoardID);
  pc.ResumeBrief = buildResumeBrief(card.Labels);
  applyBridgeRule(pc);
  auto prompt = resolvePromptText(cachedPrompt(loop, s.Name(), "implement"), "implement", s.Name(),
                                  builtinFallback(BuiltinPrompt::kImplement), pc);
  if (!prompt) return base::fail(prompt.error());
  // This text, with the brief worked in, is what the agent receives and what is recorded on the
  // execution, not the bare resolved prompt.
  std::string text = withResumeBrief(*prompt, pc.ResumeBrief);
  AgentTurn turn = runAgent(ctx, loop, executionID, text, implementOpts(loop, card, dir));
  storeSession(loop, card, turn.run);
  if (turn.run.error) {
    double threshold = loop.Config().LLM.BudgetSuspendThreshold;
    // Zero or a negative value counts as not configured: 0 and -1 both become 0.9, while 0.5
    // stays.
    if (threshold <= 0) threshold = 0.9;
    double budget = effectiveBudgetUSD(loop.Config(), card.BudgetUSDOverride);
    // The error is built from the cost of this run alone and the card's effective budget, so that
    // a budget stop can be told from other failures. The other runners pass the agent's error on
    // unchanged.
    return base::fail(implementRunError(*turn.run.error, turn.costDelta, budget, threshold));
  }
  return decodeImplement(*turn.run.result, "implement returned prose, treating as done");
}

// Differs from runImplement in its prompt, which carries the approval summary instead of a resume
// brief, and in returning agent errors as they are, without weighing them against the budget.
base::Result<implementResult> runImplementAfterApproval(
    const base::Context& ctx, Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
    const std::string& executionID, const std::string& dir, const std::string& approvalSummary) {
  PromptContext pc = baseContext(loop, card, executionID);
  pc.ProjectDirectives = fetchDirectives(ctx, loop, card.BoardID);
  pc.ApprovalSummary = approvalSummary;
  applyBridgeRule(pc);
  auto prompt = resolvePromptText(cachedPrompt(loop, s.Name(), "implement_after_approval"),
                                  "implement_after_approval", s.Name(),
                                  builtinFallback(BuiltinPrompt::kImplementAfterApproval), pc);
  if (!prompt) return base::fail(prompt.error());
  AgentTurn turn = runAgent(ctx, loop, executionID, *prompt, implementOpts(loop, card, dir));
  storeSession(loop, card, turn.run);
  if (turn.run.error) return base::fail(*turn.run.error);
  return decodeImplement(*turn.run.result, "post-approval returned prose, treating as done");
}

// Fetches no directives and always asks for the review schema. Errors come only from the prompt or
// the run; whatever decodeDecisionEnvelope makes of the answer is returned as the review.
base::Result<reviewResult> runReview(const base::Context& ctx, Loop& loop,
                                     const DataDrivenStrategy& s, const DiscoverResult& card,
                                     const std::string& executionID, const std::string& dir) {
  PromptContext pc = baseContext(loop, card, executionID);
  applyBridgeRule(pc);
  auto prompt = resolvePromptText(cachedPrompt(loop, s.Name(), "review"), "review", s.Name(),
                                  builtinFallback(BuiltinPrompt::kReview), pc);
  if (!prompt) return base::fail(prompt.error());
  llm::Options opts = loop.llmOpts("review");
  opts.WorkingDir = dir;
  opts.OutputSchema = std::string(kReviewOutputSchema);
  AgentTurn turn = runAgent(ctx, loop, executionID, *prompt, std::move(opts));
  if (turn.run.error) return base::fail(*turn.run.error);
  AgentAnswer answer{turn.run.result->Output, turn.run.result->StructuredOutput};
  return decodeDecisionEnvelope(&answer);
}

// Stricter than the implement runners: an answer without a decodable envelope is an error here,
// not a finished summary. The error text quotes the start of the output to help find the cause.
base::Result<docResult> runDocs(const base::Context& ctx, Loop& loop, const DataDrivenStrategy& s,
                                const DiscoverResult& card, const std::string& executionID,
                                const std::string& dir) {
  PromptContext pc = baseContext(loop, card, executionID);
  applyBridgeRule(pc);
  auto prompt = resolvePromptText(cachedPrompt(loop, s.Name(), "document"), "document", s.Name(),
                                  builtinFallback(BuiltinPrompt::kDocument), pc);
  if (!prompt) return base::fail(prompt.error());
  llm::Options opts = loop.llmOpts("document");
  opts.WorkingDir = dir;
  AgentTurn turn = runAgent(ctx, loop, executionID, *prompt, std::move(opts));
  if (turn.run.error) return base::fail(*turn.run.error);
  AgentAnswer answer{turn.run.result->Output, turn.run.result->StructuredOutput};
  docResult out;
  if (!decodeLLMEnvelope(&answer, out)) {
    return base::fail(
        fmt::format("parsing generate docs response: no valid JSON envelope (output: {})",
                    truncateWithEllipsis(turn.run.result->Output, 200)));
  }
  out.Output = turn.run.result->Output;
  return out;
}

// The decision schema of custom decision stages: the review verdict's shape.
llm::Options withDecisionSchema(llm::Options opts) {
  // A schema already present in the options wins; the review schema only fills a gap.
  if (opts.OutputSchema.empty()) opts.OutputSchema = std::string(kReviewOutputSchema);
  return opts;
}

}  // namespace

// Runs a stage whose name and behaviour come from the configuration. The post-process kind decides
// how the answer is read: a decision fills reviewResult through the decision decoder, written code
// fills implResult, and a note fills reviewResult from the generic fields. For any other kind just
// the decision and the raw output are set.
base::Result<llmStageResult> runLLMStage(const base::Context& ctx, Loop& loop,
                                         const DataDrivenStrategy& s, const DiscoverResult& card,
                                         const std::string& executionID, const std::string& dir) {
  const keldra::LLMDef& llmDef = s.config().llm;
  const std::string kind = llmDef.EffectivePostProcessKind();
  PromptContext pc = baseContext(loop, card, executionID);
  // Either flag is enough to fetch the directives; a stage with neither is spared the platform
  // call.
  if (llmDef.inject_directives || llmDef.use_minimal_prompt_when_unauthored) {
    pc.ProjectDirectives = fetchDirectives(ctx, loop, card.BoardID);
  }
  applyBridgeRule(pc);
  auto prompt = resolvePromptText(
      cachedPrompt(loop, s.Name(), llmDef.stage), llmDef.stage, s.Name(),
      customStageFallback(llmDef.stage, s.Name(), llmDef.use_minimal_prompt_when_unauthored), pc);
  if (!prompt) return base::fail(prompt.error());
  // An empty prompt is not an error. The stage returns before any agent run, so it costs nothing
  // and records no prompt, and the caller has to recognise the decision "no_prompt".
  if (prompt->empty()) {
    log::warn("custom LLM stage skipped: no prompt template cached",
              {{"role", s.Name()}, {"stage", llmDef.stage}, {"card_id", card.CardID}});
    return llmStageResult{.decision = "no_prompt"};
  }
  llm::Options opts = loop.llmOpts(llmDef.stage);
  opts.WorkingDir = dir;
  if (kind == keldra::kPostProcessProducesDecision) opts = withDecisionSchema(std::move(opts));
  AgentTurn turn = runAgent(ctx, loop, executionID, *prompt, std::move(opts));
  if (turn.run.error) return base::fail(*turn.run.error);
  const llm::Result& r = *turn.run.result;
  AgentAnswer answer{r.Output, r.StructuredOutput};
  llmStageResult out{.rawOutput = r.Output};
  if (kind == keldra::kPostProcessProducesDecision) {
    out.reviewResult = decodeDecisionEnvelope(&answer);
    out.decision = out.reviewResult->Decision;
    return out;
  }
  genericLLMOutput g = parseLLMResultGeneric(&answer);
  out.decision = g.Decision;
  // A missing status is read as "done"; one the agent did give, such as "blocked", is kept.
  if (kind == keldra::kPostProcessWritesCode) {
    out.implResult = implementResult{
        .Status = g.Status.empty() ? "done" : g.Status, .Summary = g.Summary, .Output = r.Output};
  } else if (kind == keldra::kPostProcessProducesNote) {
    out.reviewResult =
        reviewResult{.Decision = g.Decision, .Summary = g.Summary, .Findings = g.Findings};
  }
  return out;
}

// Settles an implement run that asked for approval. An approved request runs the agent again at
// once, a rejected one gives a blocked result, and any other status parks the card. tickCtx serves
// the status query, while ctx is the longer-lived parent from which the second run takes its
// deadline.
base::Result<implementResult> handleApproval(const base::Context& ctx, const base::Context& tickCtx,
                                             const DataDrivenStrategy& s, Loop& loop,
                                             const DiscoverResult& card,
                                             const std::string& executionID, const std::string& dir,
                                             const CleanupFn& cleanup,
                                             const implementResult& impl) {
  log::info("implementation needs approval",
            {{"card_id", card.CardID}, {"approval_id", impl.ApprovalID}, {"role", s.Name()}});
  // Without an id the decision could never be looked up, so the stage fails here rather than
  // parking a card that would wait for an answer nobody can match to it.
  if (impl.ApprovalID.empty()) return base::fail(errUntrackableApproval());
  auto status =
      loop.Client().GetApprovalStatus(tickCtx, loop.Config().Keldra.WorkspaceSlug, impl.ApprovalID);
  // A status that cannot be read says nothing about the decision, so the card is parked just as
  // for a pending one, and the work is not failed.
  if (!status) {
    log::warn("approval status check failed at raise time — parking", {{"error", status.error()}});
    return parkForApproval(ctx, tickCtx, s, loop, card, executionID, dir, cleanup, impl);
  }
  if (status->status == "approved" || status->status == "auto_approved") {
    log::info("approval granted");
    // Derived from ctx and not from tickCtx, which the first agent run has already partly used up.
    // The second run therefore gets a full CardTimeout, unless ctx itself ends sooner.
    auto [stageCtx, cancel] = base::with_timeout(ctx, loop.Config().WorkLoop.CardTimeout);
    auto after = runImplementAfterApproval(stageCtx, loop, s, card, executionID, dir, impl.Summary);
    if (!after) return base::fail(base::wrap("post-approval", after.error()));
    if (after->Status == "done") return *after;
    // Every status but "done" becomes "blocked", including a second "needs_approval", so one stage
    // run cannot go round in approvals. The agent's own summary is kept behind the prefix.
    return implementResult{.Status = "blocked",
                           .Summary = "post-approval blocked: " + after->Summary,
                           .Output = after->Output};
  }
  if (status->status == "rejected") {
    std::string reason = status->decision_reason.value_or("");
    log::warn("approval rejected", {{"reason", reason}});
    // The failure count is raised to the rework limit in one go, so a rejected card stands as if
    // its attempts were used up. With a limit of 3 and one failure on the book, two more are
    // recorded; at or above the limit none are. The loop relies on each recording raising the
    // count.
    const int64_t threshold = loop.WorkspaceConfig().max_rework_attempts;
    while (loop.CardFailureCount(card.CardID) < threshold) loop.RecordCardFailure(card.CardID);
    return implementResult{.Status = "blocked", .Summary = "approval rejected: " + reason};
  }
  return parkForApproval(ctx, tickCtx, s, loop, card, executionID, dir, cleanup, impl);
}

// Agent runs get stageCtx; ctx is passed along only for the approval path, which needs a parent
// that outlives the stage deadline. An error from a runner is returned unchanged, and each fixed
// stage fills just its own result field beside rawOutput.
base::Result<llmStageResult> executeLLM(const base::Context& ctx, const base::Context& stageCtx,
                                        const DataDrivenStrategy& s, Loop& loop,
                                        const DiscoverResult& card, const std::string& executionID,
                                        const std::string& dir, const CleanupFn& cleanup) {
  const keldra::LLMDef& llmDef = s.config().llm;
  if (llmDef.stage == "document") {
    auto doc = runDocs(stageCtx, loop, s, card, executionID, dir);
    if (!doc) return base::fail(doc.error());
    return llmStageResult{.docResult = *doc, .rawOutput = doc->Output};
  }
  if (llmDef.stage == "implement") {
    auto impl = runImplement(stageCtx, loop, s, card, executionID, dir);
    if (!impl) return base::fail(impl.error());
    // Both conditions are needed. With approval_enabled off, the status "needs_approval" goes back
    // to the caller as the agent gave it.
    if (impl->Status == "needs_approval" && llmDef.approval_enabled) {
      auto approved =
          handleApproval(ctx, stageCtx, s, loop, card, executionID, dir, cleanup, *impl);
      if (!approved) return base::fail(approved.error());
      // From here on the approval's outcome stands in for the first run, so both implResult and
      // rawOutput below come from it. After a rejection rawOutput is empty, as that result carries
      // no output.
      impl = std::move(*approved);
    }
    return llmStageResult{.implResult = *impl, .rawOutput = impl->Output};
  }
  if (llmDef.stage == "review") {
    auto review = runReview(stageCtx, loop, s, card, executionID, dir);
    if (!review) return base::fail(review.error());
    return llmStageResult{
        .reviewResult = *review, .decision = review->Decision, .rawOutput = review->Output};
  }
  return runLLMStage(stageCtx, loop, s, card, executionID, dir);
}

// The static local is built once, on the first call, and lives until the program ends, so the
// returned reference stays valid for callers.
const base::Error& errUntrackableApproval() {
  static const base::Error err =
      base::Error("stage requested approval without an approval_id; cannot track the decision");
  return err;
}

}  // namespace harbinet::workloop
