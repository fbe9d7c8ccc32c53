// The loop as the stage runners' door to an agent, and the runners of a card in hand.
#include "workloop/stage/card_stage.h"

#include <utility>

#include "workloop/agent/routing.h"

namespace harbinet::workloop {

llm::Options LoopStageAgent::RunOptions(std::string_view phase) const {
  return loop_.llmOpts(phase);
}

llm::Execution LoopStageAgent::Execute(const base::Context& ctx, std::string_view prompt,
                                       llm::Options opts) {
  return loop_.execute(ctx, prompt, std::move(opts));
}

double LoopStageAgent::TickCost() const { return loop_.Account().tickCost(); }

// The override is looked up at each call, so the figure follows whichever card the loop holds at
// that moment.
double LoopStageAgent::BudgetUSD() const {
  return effectiveBudgetUSD(loop_.Config(), loop_.CurrentCardBudgetOverride());
}

// The assignment's routing is taken once into a local, so that provider, model and prompt slug all
// come from the same assignment even if the loop's current one changes later.
AgentRoute LoopStageAgent::Route(std::string_view phase) const {
  const keldra::AssignmentLLM routing = loop_.CurrentAssignmentLLM();
  ProviderModel run = resolvedProviderModel(loop_.Config(), loop_.Providers(),
                                            loop_.DefaultProvider(), role_, phase, routing);
  return AgentRoute{.provider = std::move(run.provider),
                    .model = std::move(run.model),
                    .promptSlug = routing.prompt_slug};
}

// The card in hand as the runners read it.
StageCard stageCardOf(const DiscoverResult& card) {
  // Just these four fields are carried over; the rest of the card stays at its defaults, so a
  // runner that needs another field must have it added here.
  keldra::Card c;
  c.id = card.CardID;
  c.board_id = card.BoardID;
  c.title = card.Title;
  c.labels = card.Labels;
  return StageCard{.card = std::move(c), .contextSources = card.ContextSources};
}

// Members are built in the order the class declares them, and runners_ is handed agent_, so agent_
// has to stay declared before it. The settings hold a pointer to the loop's clock, which means the
// loop must outlive this object.
CardStage::CardStage(Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
                     const std::string& executionID)
    : agent_(loop, s.Name()),
      card_(stageCardOf(card)),
      runners_(
          loop.Client(), agent_,
          StageRunnerSettings{.workspace = loop.Config().Keldra.WorkspaceSlug,
                              .agentID = loop.AgentID(),
                              .role = s.Name(),
                              .budgetSuspendThreshold = loop.Config().LLM.BudgetSuspendThreshold,
                              .maxReworkAttempts = loop.WorkspaceConfig().max_rework_attempts,
                              .clock = &loop.Clock()},
          [&loop, role = s.Name()](std::string_view stage) {
            // The loop is captured by reference and asked at each request, so prompts are not
            // fixed when the object is built.
            return loop.cachedPrompt(role, stage);
          },
          loop.Sessions(),
          log::with({{"card_id", card.CardID},
                     {"board_id", card.BoardID},
                     {"role", s.Name()},
                     {"execution_id", executionID}})) {}

}  // namespace harbinet::workloop
