// The runners of the classic stages (implement, implement after approval, mediate rework,
// rework implement, review, document) and of custom stages: each builds the prompt context
// of the card, resolves the stage's prompt (the platform's template or the built-in one),
// runs the agent through the loop's agent door, keeps the rendered prompt on the execution
// and reads the answer.
//
//   workloop::StageRunners stages(client, door, {.workspace = "acme", .agentID = agentID,
//                                                .role = "developer"},
//                                 [&](std::string_view stage) { return loop.getPrompt(stage); },
//                                 &sessions, cardLogger);
//   auto impl = stages.implement(ctx, {.card = card, .contextSources = sources}, execID, dir);
//   if (!impl && base::as<workloop::budgetSuspendError>(impl.error())) ... // checkpoint
//
// The runners never talk to a provider themselves: StageAgent is the one way to an agent, so
// that the request cap, routing and the tick's cost stay in one place.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "keldra/board.h"
#include "keldra/client.h"
#include "keldra/pipeline.h"
#include "llm/provider.h"
#include "telemetry/logger.h"
#include "workloop/prompts/builtin_prompts.h"
#include "workloop/prompts/envelope.h"
#include "workloop/prompts/prompt_context.h"
#include "workloop/agent/sessions.h"

namespace harbinet::workloop {

// What a run is routed to, as the platform records it on a new execution.
struct AgentRoute {
  std::string provider{};
  std::string model{};
  std::string promptSlug{};  // the card's prompt slug from its assignment
};

// The agent door as the stage runners see it: the run options of a phase, the run itself,
// and the money the current tick has spent. All of it describes the card in hand.
class StageAgent {
 public:
  virtual ~StageAgent() = default;

  // The options of a run of the phase ("implement", "mediate", "review", "document") for
  // the card in hand; the runner then sets the working directory, the session to resume and
  // the output schema.
  virtual llm::Options RunOptions(std::string_view phase) const = 0;

  // Runs the agent. A run that failed after it started may carry its result beside the
  // error.
  [[nodiscard]] virtual llm::Execution Execute(const base::Context& ctx, std::string_view prompt,
                                               llm::Options opts) = 0;

  // Dollars spent by the agent runs of the current tick so far.
  virtual double TickCost() const = 0;

  // The card's effective budget in dollars; 0 or less: none.
  virtual double BudgetUSD() const = 0;

  // The provider, model and prompt slug a run of the phase ("implement", "review", a custom
  // stage's name) for the card in hand goes to.
  virtual AgentRoute Route(std::string_view phase) const = 0;
};

// The cached template of the current strategy's role for a stage; empty when there is none.
using PromptLookup = std::function<std::string(std::string_view stage)>;

struct StageRunnerSettings {
  std::string workspace{};  // the workspace slug
  std::string agentID{};
  // The current strategy's role (named in the unreferenced-source warnings).
  std::string role{};
  // llm.budget_suspend_threshold; 0 or less means 0.9.
  double budgetSuspendThreshold = 0;
  // The workspace's max_rework_attempts; 0 or less means 3.
  int64_t maxReworkAttempts = 0;
  // The clock of the short deadline under which a run cut short still records its prompt;
  // the real clock when null. Must outlive the runners.
  base::Clock* clock = nullptr;
};

// The card a stage works on, with the context sources its assignment carried.
struct StageCard {
  keldra::Card card{};
  std::map<std::string, std::string> contextSources{};
};

// The fraction of the card's budget that a failed implement run must have spent to count as
// a budget cut-off rather than a failure, when none is configured.
inline constexpr double kDefaultBudgetSuspendThreshold = 0.9;

class StageRunners {
 public:
  // `client`, `agent` and `sessions` (null: no session store) must outlive the runners.
  // Without a lookup every stage uses its built-in prompt.
  StageRunners(const keldra::Client& client, StageAgent& agent, StageRunnerSettings settings,
               PromptLookup getPrompt = {}, SessionStore* sessions = nullptr,
               telemetry::Logger logger = log::logger());

  // Implements the card in repoDir, resuming the card's "implement" session and, after a
  // budget suspension, the checkpointed work. A run that fails after spending at least the
  // threshold of the card's budget comes back as a budgetSuspendError with the run's error
  // as its cause; any other run error comes back as it is. Prose counts as "done".
  [[nodiscard]] base::Result<implementResult> implement(const base::Context& ctx,
                                                        const StageCard& card,
                                                        std::string_view executionID,
                                                        std::string_view repoDir);

  // Continues after the approval of approvalSummary; run errors come back as they are.
  [[nodiscard]] base::Result<implementResult> implementAfterApproval(
      const base::Context& ctx, const StageCard& card, std::string_view executionID,
      std::string_view repoDir, std::string_view approvalSummary);

  // Plans rework attempt `attempt` from the card's review history. Prose becomes the plan.
  [[nodiscard]] base::Result<mediationResult> mediateRework(const base::Context& ctx,
                                                            const StageCard& card, int64_t attempt);

  // Opens the "rework_card" execution of a card the agent already holds; its ID.
  [[nodiscard]] base::Result<std::string> reworkClaim(const base::Context& ctx,
                                                      const keldra::Card& card,
                                                      std::string_view role);

  // Reworks the card following the mediator's plan, in a fresh agent conversation.
  [[nodiscard]] base::Result<implementResult> reworkImplement(const base::Context& ctx,
                                                              const StageCard& card,
                                                              std::string_view executionID,
                                                              std::string_view repoDir,
                                                              std::string_view actionPlan);

  // Reviews the branch in repoDir; the verdict always carries a decision.
  [[nodiscard]] base::Result<reviewResult> reviewCode(const base::Context& ctx,
                                                      const StageCard& card,
                                                      std::string_view executionID,
                                                      std::string_view repoDir);

  // Marks the review's execution "completed"; a failure only logs.
  void completeReviewExecution(const base::Context& ctx, std::string_view executionID,
                               const reviewResult& review);

  // Updates the documentation in repoDir; an answer without an envelope is an error.
  [[nodiscard]] base::Result<docResult> generateDocs(const base::Context& ctx,
                                                     const StageCard& card,
                                                     std::string_view executionID,
                                                     std::string_view repoDir);

  // Runs a custom stage (research, plan, or any stage the platform names) as its llm
  // section says: the platform's template, else the stage's built-in or minimal prompt.
  // No prompt at all gives the decision "no_prompt" without running the agent; the answer
  // is read by the section's post-process kind.
  [[nodiscard]] base::Result<llmStageResult> customStage(const base::Context& ctx,
                                                         const StageCard& card,
                                                         std::string_view executionID,
                                                         std::string_view repoDir,
                                                         const keldra::LLMDef& llm);

 private:
  struct Run;

  PromptContext contextFor(const StageCard& card, std::string_view executionID) const;
  [[nodiscard]] base::Result<std::string> resolve(std::string_view stage, BuiltinPrompt builtin,
                                                  const PromptContext& pc) const;
  [[nodiscard]] base::Result<implementResult> runImplementation(const base::Context& ctx,
                                                                const StageCard& card,
                                                                std::string_view executionID,
                                                                std::string_view repoDir,
                                                                const Run& run);
  [[nodiscard]] llm::Execution runAgent(const base::Context& ctx, std::string_view executionID,
                                        std::string_view prompt, llm::Options opts);

  const keldra::Client& client_;
  StageAgent& agent_;
  StageRunnerSettings settings_;
  PromptLookup getPrompt_;
  SessionStore* sessions_;
  telemetry::Logger logger_;
};

}  // namespace harbinet::workloop
