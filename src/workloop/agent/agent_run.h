// The one door every agent run of the work loop goes through: the request cap, provider and
// model routing, the run, its price, the tick's account and the empty-output breaker.
//
//   workloop::AgentDoor door{.cfg = cfg, .providers = providers, .defaultProvider = fallback,
//                            .limiter = &limiter, .account = account, .breaker = breaker};
//   llm::Options opts = workloop::llmOpts(cfg, stage, "implement");
//   opts.WorkingDir = checkout;
//   llm::Execution run = workloop::executeAgent(cardCtx, prompt, opts, door, role, routing);
//   // run.result may be there beside run.error: a failed run still reports tokens and text
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "config/config.h"
#include "keldra/assignment.h"
#include "keldra/client.h"
#include "llm/provider.h"
#include "workloop/agent/breaker.h"
#include "workloop/agent/rate_limiter.h"
#include "workloop/agent/routing.h"

namespace harbinet::workloop {

// What the agent runs of one strategy tick used: reset when the tick starts, reported on the
// card's execution when it ends. Touched only by the loop's task.
class TickAccount {
 public:
  // A new tick: tokens and cost back to 0.
  void reset();

  // Accounts one run (`result` null: the run produced nothing, so the last turn counts 0).
  // A run with tokens but a cost of exactly 0 is priced from the model's family and the cost
  // is written back into the result; a model of no known family is priced at sonnet rates,
  // which Warn "no price known for model — pricing its tokens at sonnet rates" says once per
  // provider and model. Logs Info "llm cost" for every run with tokens (`partial` when the
  // run was cut short and its figures are those seen up to the cut).
  void charge(std::string_view provider, std::string_view model, llm::Result* result);

  int64_t tickTokens() const { return tickTokens_; }
  double tickCost() const { return tickCost_; }
  // The input and output tokens of the latest run.
  int64_t lastTurnTokens() const { return lastTurnTokens_; }

 private:
  int64_t tickTokens_ = 0;
  double tickCost_ = 0;
  int64_t lastTurnTokens_ = 0;
  std::set<std::pair<std::string, std::string>> unpriced_;
};

// What executeAgent runs on. The references must outlive the call.
struct AgentDoor {
  const config::Config& cfg;
  const ProviderMap& providers;
  std::shared_ptr<const llm::Provider> defaultProvider;
  // Null: no request cap.
  rateLimiter* limiter = nullptr;
  TickAccount& account;
  EmptyOutputBreaker& breaker;
};

// Runs one agent: waits for a slot under the request cap ("rate limit wait: %w" when the
// context ends first), routes the provider and the model (the model replaces opts.Model),
// runs, charges the tick's account and feeds the breaker. Gives the provider's result and
// error as they came, both at once for a run that failed after it started.
[[nodiscard]] llm::Execution executeAgent(const base::Context& ctx, std::string_view prompt,
                                          llm::Options opts, const AgentDoor& door,
                                          std::string_view role,
                                          const keldra::AssignmentLLM& routing);

// Writes the tick's account to the card's execution record. Nothing is sent without an agent
// or an execution, or when the tick used neither tokens nor money; a failure only logs Warn
// "failed to report execution cost" (execution_id, error).
void reportCost(const base::Context& ctx, const keldra::Client& client, std::string_view agentID,
                std::string_view executionID, const TickAccount& account);

}  // namespace harbinet::workloop
