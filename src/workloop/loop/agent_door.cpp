// The loop's door to the agent for the card in hand: the card's routing and budget
// override, the run options of a phase, the run itself and the cost report.
#include "workloop/agent/agent_run.h"
#include "workloop/agent/routing.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

// The routing is copied under the shared lock, which is released before the agent starts. A long
// run therefore never blocks SetCardRouting, and a routing set meanwhile applies from the next
// call.
llm::Execution Loop::execute(const base::Context& ctx, std::string_view prompt, llm::Options opts) {
  keldra::AssignmentLLM routing;
  {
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

// Without a strategy, role and allowed tools keep their defaults. Under a StageOverride, strategy_
// is the edited copy, so its tools are the ones read here.
llm::Options Loop::llmOpts(std::string_view phase) const {
  StageLLM stage;
  if (strategy_) {
    stage.role = strategy_->Name();
    stage.allowedTools = strategy_->AllowedTools();
  }
  {
    // Routing and budget are read under one lock, so they belong to the same card.
    std::shared_lock lock(currentAssignmentLLMMu_);
    stage.routing = currentAssignmentLLM_;
    stage.cardBudgetOverride = currentCardBudgetOverride_;
  }
  // The qualifier is needed: inside the class the plain name would find this member, not the free
  // function.
  return workloop::llmOpts(cfg_, stage, phase);
}

void Loop::reportCost(const base::Context& ctx, std::string_view executionID) const {
  workloop::reportCost(ctx, *client_, AgentID(), executionID, account_);
}

// Empty while the client has no agent; reportCost passes that empty ID on.
std::string Loop::AgentID() const {
  auto agent = client_->agent();
  return agent ? agent->id : std::string();
}

// Both values are replaced together, so a card without a budget override also erases the previous
// card's.
void Loop::SetCardRouting(const keldra::AssignmentLLM& routing,
                          std::optional<double> budgetOverride) {
  std::unique_lock lock(currentAssignmentLLMMu_);
  currentAssignmentLLM_ = routing;
  currentCardBudgetOverride_ = budgetOverride;
}

void Loop::ClearCardRouting() {
  std::unique_lock lock(currentAssignmentLLMMu_);
  currentCardBudgetOverride_.reset();
  currentAssignmentLLM_ = {};
}

keldra::AssignmentLLM Loop::CurrentAssignmentLLM() const {
  std::shared_lock lock(currentAssignmentLLMMu_);
  return currentAssignmentLLM_;
}

std::optional<double> Loop::CurrentCardBudgetOverride() const {
  std::shared_lock lock(currentAssignmentLLMMu_);
  return currentCardBudgetOverride_;
}

}  // namespace harbinet::workloop
