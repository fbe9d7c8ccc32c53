// Which provider and model run an agent, and with which options: the platform's routing of
// the card in hand (provider, model, tier, deny list, output schema) over the runner's own
// llm configuration. Pipeline mode and loop mode route the same way.
//
//   auto provider = workloop::resolveProvider(cfg, providers, defaultProvider, role, routing);
//   std::string model = workloop::resolveModelForProvider(cfg, *provider, opts.Model, role,
//                                                         routing);
//   llm::Options opts = workloop::llmOpts(cfg, {.role = "implement", .allowedTools = tools,
//                                               .routing = routing}, "implement");
//
// Nothing here fails: a tier or a declared provider that this runner did not build falls
// back to the next choice with a warning.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "keldra/assignment.h"
#include "llm/provider.h"

namespace harbinet::workloop {

// The providers this runner built, by name ("claude-cli", "codex-cli").
using ProviderMap = std::map<std::string, std::shared_ptr<const llm::Provider>>;

// The provider for the routing, in this order: the first built provider of the routing's
// tier (llm.tier_providers), the provider the routing names when it was built, the default.
// With no providers at all (the map was never set) the default, without a word.
std::shared_ptr<const llm::Provider> resolveProvider(
    const config::Config& cfg, const ProviderMap& providers,
    const std::shared_ptr<const llm::Provider>& defaultProvider, std::string_view role,
    const keldra::AssignmentLLM& routing);

// `model` as it stands, unless the routing named another provider than the one chosen and
// llm.model is set: a model chosen for one provider means nothing to another, so the
// runner's own model replaces it (with a warning).
std::string resolveModelForProvider(const config::Config& cfg, const llm::Provider& provider,
                                    std::string_view model, std::string_view role,
                                    const keldra::AssignmentLLM& routing);

// What will really run for the routing, as the platform records it when an execution is
// opened: the provider, and the model the run options of the phase give (the routing's, else
// the phase's llm.model_overrides entry, else llm.model) as the provider's routing leaves it.
// With no providers: an empty provider name and that model. With no model anywhere the model
// is empty (the program's own default runs), which Info "no model configured — the agent
// program's default model runs and executions record no model" says once.
struct ProviderModel {
  std::string provider{};
  std::string model{};

  bool operator==(const ProviderModel&) const = default;
};
ProviderModel resolvedProviderModel(const config::Config& cfg, const ProviderMap& providers,
                                    const std::shared_ptr<const llm::Provider>& defaultProvider,
                                    std::string_view role, std::string_view phase,
                                    const keldra::AssignmentLLM& routing);

// The card's budget override when present and above 0, else llm.max_budget_usd.
double effectiveBudgetUSD(const config::Config& cfg, std::optional<double> cardBudgetOverride);

// What the run options are built from: the current stage and the card in hand.
struct StageLLM {
  std::string role{};
  // The tools of the stage's llm section.
  std::vector<std::string> allowedTools{};
  keldra::AssignmentLLM routing{};
  std::optional<double> cardBudgetOverride{};
};

// The run options of a stage's agent run: model (the routing's, else the phase's
// llm.model_overrides entry, else llm.model, with a warning), deny list (the routing's,
// else the safe floor: a run never goes without one), budget, allowed tools, output schema
// and the rest of the llm section. SystemPrompt, WorkingDir, OutputFormat, ResumeSessionID
// and Extra are left for the caller. Logs Info "resolved tool deny-list for stage".
llm::Options llmOpts(const config::Config& cfg, const StageLLM& stage, std::string_view phase = {});

}  // namespace harbinet::workloop
