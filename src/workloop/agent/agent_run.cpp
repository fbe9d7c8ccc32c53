// The agent door: limiter, routing, run, account, breaker.
#include "workloop/agent/agent_run.h"

#include "telemetry/logger.h"
#include "telemetry/tracing.h"
#include "workloop/agent/pricing.h"

namespace harbinet::workloop {

// Takes an agent run from the request cap to the tick's account. executeAgent waits for a slot,
// resolves provider and model, runs the prompt, charges the account and then informs the breaker.
// The charge comes before the trace record because it may fill in the cost that the record and the
// caller read. Sums grow until reset, which keeps the latest run's token count and the models
// already warned about; reportCost sends the sums.
void TickAccount::reset() {
  tickTokens_ = 0;
  tickCost_ = 0;
}

void TickAccount::charge(std::string_view provider, std::string_view model, llm::Result* result) {
  lastTurnTokens_ = 0;
  if (result == nullptr) return;
  // Cache tokens are priced but not counted here: 100 in, 50 out and 1000 read from the cache make
  // 150 tokens.
  const int64_t tokens = result->InputTokens + result->OutputTokens;
  tickTokens_ += tokens;
  lastTurnTokens_ = tokens;

  const bool ranTokens = result->InputTokens > 0 || result->OutputTokens > 0;
  // A cost given by the provider is kept. A sonnet run of 200000 input and 10000 output tokens
  // with cost 0 gets 0.60 + 0.15 = 0.75 dollars.
  if (result->CostUSD == 0 && ranTokens) {
    if (!hasFamilyPrice(model) &&
        unpriced_.emplace(std::string(provider), std::string(model)).second) {
      log::warn("no price known for model — pricing its tokens at sonnet rates",
                {{"provider", provider}, {"model", model}});
    }
    result->CostUSD = runCost(priceFor(model), *result);
  }
  tickCost_ += result->CostUSD;
  // The cost is already added, so a run with a cost but no tokens counts in the tick without a log
  // line.
  if (!ranTokens) return;

  std::vector<telemetry::Attr> attrs;
  attrs.push_back({"cost_usd", result->CostUSD});
  attrs.push_back({"tokens_in", result->InputTokens});
  attrs.push_back({"tokens_out", result->OutputTokens});
  attrs.push_back({"cache_create", result->CacheCreationTokens});
  attrs.push_back({"cache_read", result->CacheReadTokens});
  attrs.push_back({"turns", result->NumTurns});
  if (result->UsagePartial) attrs.push_back({"partial", true});
  log::logger().log(telemetry::Level::Info, "llm cost", attrs);
}

llm::Execution executeAgent(const base::Context& ctx, std::string_view prompt, llm::Options opts,
                            const AgentDoor& door, std::string_view role,
                            const keldra::AssignmentLLM& routing) {
  if (door.limiter != nullptr) {
    // A wait that fails returns before the run, so neither the account nor the breaker hears of
    // it.
    if (auto st = door.limiter->wait(ctx); !st) {
      return {.result = std::nullopt, .error = base::wrap("rate limit wait", st.error())};
    }
  }

  auto provider = resolveProvider(door.cfg, door.providers, door.defaultProvider, role, routing);
  if (!provider) {
    return {.result = std::nullopt, .error = base::Error("no llm provider to run the agent")};
  }
  opts.Model = resolveModelForProvider(door.cfg, *provider, opts.Model, role, routing);

  telemetry::ScopedSpan span = telemetry::StartLLMSpan(opts.Model);
  llm::Execution run = provider->Execute(ctx, prompt, opts);
  if (run.error) span.span().RecordError(*run.error);
  // Points into run itself, so a cost written by charge is part of what the caller gets.
  llm::Result* result = run.result ? &*run.result : nullptr;
  door.account.charge(provider->Name(), opts.Model, result);
  if (result != nullptr) {
    telemetry::RecordLLMResult(span.span(), result->InputTokens, result->OutputTokens,
                               result->CacheCreationTokens, result->CacheReadTokens,
                               result->CostUSD);
  }
  door.breaker.recordLLMOutcome(ctx, result);
  return run;
}

void reportCost(const base::Context& ctx, const keldra::Client& client, std::string_view agentID,
                std::string_view executionID, const TickAccount& account) {
  if (agentID.empty() || executionID.empty()) return;
  if (account.tickTokens() == 0 && account.tickCost() == 0) return;
  auto st = client.UpdateExecutionCost(ctx, agentID, executionID, account.tickTokens(),
                                       account.tickCost());
  if (!st) {
    log::warn("failed to report execution cost",
              {{"execution_id", executionID}, {"error", st.error()}});
  }
}

}  // namespace harbinet::workloop
