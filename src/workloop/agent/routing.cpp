// Provider and model routing, and the run options of a stage.
#include "workloop/agent/routing.h"

#include <atomic>

#include "telemetry/logger.h"

namespace harbinet::workloop {

namespace {

// A name missing from the map and a name stored with a null pointer both come back as null, so
// callers need to test only the pointer.
std::shared_ptr<const llm::Provider> built(const ProviderMap& providers, const std::string& name) {
  auto it = providers.find(name);
  return it == providers.end() ? nullptr : it->second;
}

// The flag is shared by the whole process, so once any call has logged, later ones stay silent
// whatever card or role they are for.
void sayNoModelOnce() {
  static std::atomic<bool> said{false};
  // exchange sets the flag and returns its earlier value in one atomic step, so of several threads
  // arriving together just one reads false and logs.
  if (said.exchange(true)) return;
  log::info(
      "no model configured — the agent program's default model runs and executions record no "
      "model");
}

}  // namespace

std::shared_ptr<const llm::Provider> resolveProvider(
    const config::Config& cfg, const ProviderMap& providers,
    const std::shared_ptr<const llm::Provider>& defaultProvider, std::string_view role,
    const keldra::AssignmentLLM& routing) {
  // With an empty map neither the tier nor the declared provider is looked at, so no fallback
  // warning is logged.
  if (providers.empty()) return defaultProvider;

  // The tier outranks the provider the routing names. With a tier listing codex-cli then
  // claude-cli and only claude-cli built, claude-cli is returned even when routing.provider names
  // a third one that was built.
  if (!routing.tier.empty()) {
    const std::vector<std::string> tierProviders = cfg.LLM.ProvidersForTier(routing.tier);
    for (const std::string& name : tierProviders) {
      if (auto provider = built(providers, name)) return provider;
    }
    // Reached when none of the tier's providers was built. An empty list for the tier passes on
    // without this warning.
    if (!tierProviders.empty()) {
      log::warn(
          "tier maps only to providers the runner did not build — falling back to the resolved "
          "provider",
          {{"tier", routing.tier}, {"tier_providers", tierProviders}, {"role", role}});
    }
  }

  if (!routing.provider.empty()) {
    if (auto provider = built(providers, routing.provider)) return provider;
    log::warn("stage declared an llm.provider the runner did not build — using default",
              {{"declared_provider", routing.provider},
               {"default_provider", defaultProvider ? defaultProvider->Name() : ""},
               {"role", role}});
  }
  // This can be null when the caller has no default, which is why resolvedProviderModel tests the
  // result before using it.
  return defaultProvider;
}

std::string resolveModelForProvider(const config::Config& cfg, const llm::Provider& provider,
                                    std::string_view model, std::string_view role,
                                    const keldra::AssignmentLLM& routing) {
  const std::string chosen = provider.Name();
  // The replacement needs all three: a declared provider, a different one chosen, and a runner
  // model to put in. With routing.provider "codex-cli", claude-cli chosen and cfg.LLM.Model "m2",
  // a passed "m1" becomes "m2"; with cfg.LLM.Model empty, "m1" is kept.
  if (routing.provider.empty() || routing.provider == chosen || cfg.LLM.Model.empty()) {
    return std::string(model);
  }
  log::warn(
      "provider remapped away from the backend-resolved provider — substituting the runner's "
      "configured model",
      {{"resolved_provider", chosen},
       {"backend_provider", routing.provider},
       {"backend_model", routing.model},
       {"runner_model", cfg.LLM.Model},
       {"tier", routing.tier},
       {"role", role}});
  return cfg.LLM.Model;
}

ProviderModel resolvedProviderModel(const config::Config& cfg, const ProviderMap& providers,
                                    const std::shared_ptr<const llm::Provider>& defaultProvider,
                                    std::string_view role, std::string_view phase,
                                    const keldra::AssignmentLLM& routing) {
  // The same order of choice as in llmOpts. The two must stay in step, or the model recorded for
  // an execution would differ from the one its run is given.
  std::string model = !routing.model.empty() ? routing.model
                      : phase.empty()        ? cfg.LLM.Model
                                             : cfg.LLM.ModelForPhase(phase);
  // With an empty map the provider name stays empty even when there is a default provider, and the
  // model skips the remapping step.
  if (!providers.empty()) {
    if (auto provider = resolveProvider(cfg, providers, defaultProvider, role, routing)) {
      model = resolveModelForProvider(cfg, *provider, model, role, routing);
      if (model.empty()) sayNoModelOnce();
      return {.provider = provider->Name(), .model = std::move(model)};
    }
  }
  if (model.empty()) sayNoModelOnce();
  return {.provider = "", .model = std::move(model)};
}

double effectiveBudgetUSD(const config::Config& cfg, std::optional<double> cardBudgetOverride) {
  // An override of 0 or less counts as absent, so a card cannot set a zero budget this way: 2.5
  // gives 2.5, while 0 gives cfg.LLM.MaxBudgetUSD.
  if (cardBudgetOverride && *cardBudgetOverride > 0) return *cardBudgetOverride;
  return cfg.LLM.MaxBudgetUSD;
}

// The model set here has not been checked against the chosen provider. The caller passes
// opts.Model through resolveModelForProvider afterwards, since this function never learns which
// provider was picked.
llm::Options llmOpts(const config::Config& cfg, const StageLLM& stage, std::string_view phase) {
  const keldra::AssignmentLLM& routing = stage.routing;
  llm::Options opts;

  if (!routing.model.empty()) {
    opts.Model = routing.model;
  } else {
    opts.Model = phase.empty() ? cfg.LLM.Model : cfg.LLM.ModelForPhase(phase);
    std::vector<telemetry::Attr> attrs;
    if (!phase.empty()) attrs.push_back({"phase", phase});
    attrs.push_back({"yaml_model", opts.Model});
    attrs.push_back({"role", stage.role});
    log::logger().log(telemetry::Level::Warn,
                      "falling back to runner yaml model — backend did not declare a model for "
                      "this stage",
                      attrs);
  }

  std::string_view denySource = "backend";
  // An empty deny list from the routing means nothing was declared, not that every tool is
  // allowed, so it selects the floor. The two lists are not merged: a non-empty routing list is
  // used exactly as given.
  if (!routing.tool_policy.deny.empty()) {
    opts.DisallowedTools = routing.tool_policy.deny;
  } else {
    opts.DisallowedTools.assign(std::begin(llm::SafeToolDenyFloor),
                                std::end(llm::SafeToolDenyFloor));
    denySource = "floor-fallback";
  }
  log::info("resolved tool deny-list for stage",
            {{"deny", opts.DisallowedTools}, {"deny_source", denySource}, {"role", stage.role}});

  opts.MaxBudgetUSD = effectiveBudgetUSD(cfg, stage.cardBudgetOverride);
  opts.AllowedTools = stage.allowedTools;
  opts.MCPConfigPath = cfg.LLM.MCPConfigPath;
  opts.PermissionMode = cfg.LLM.PermissionMode;
  opts.DangerouslySkipPermissions = cfg.LLM.DangerouslySkipPermissions;
  opts.ContextDirs = cfg.LLM.ContextDirs;
  opts.AnthropicAPIKey = cfg.LLM.AnthropicAPIKey;
  opts.OutputSchema = routing.output_schema;
  return opts;
}

}  // namespace harbinet::workloop
