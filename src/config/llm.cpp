// The accessors of the llm section: budget-suspend fallbacks, provider sets, model routing.
#include <algorithm>

#include "config/config.h"

namespace harbinet::config {

// Turns the raw llm settings into effective values without changing them: limits that are zero or
// negative give way to built-in defaults, the provider lists merge into one set, and a phase
// without its own model falls back to the general one.
double LLMConfig::SuspendThreshold() const {
  return BudgetSuspendThreshold > 0 ? BudgetSuspendThreshold : 0.9;
}

int64_t LLMConfig::SuspendMaxPasses() const {
  return BudgetSuspendMaxPasses > 0 ? BudgetSuspendMaxPasses : 5;
}

// First mention decides the place: provider a, extras b and a, and a tier naming c give a, b, c.
std::vector<std::string> LLMConfig::ProviderSet() const {
  std::vector<std::string> set;
  auto add = [&set](const std::string& name) {
    if (!name.empty() && std::find(set.begin(), set.end(), name) == set.end()) {
      set.push_back(name);
    }
  };
  add(Provider);
  for (const auto& name : ExtraProviders) add(name);
  for (const auto& [tier, names] : TierProviders) {
    for (const auto& name : names) add(name);
  }
  return set;
}

std::vector<std::string> LLMConfig::ProvidersForTier(std::string_view tier) const {
  if (tier.empty()) return {};
  auto it = TierProviders.find(std::string(tier));
  if (it == TierProviders.end()) return {};
  return it->second;
}

std::string LLMConfig::ModelForPhase(std::string_view phase) const {
  auto it = ModelOverrides.find(std::string(phase));
  // An override that is present but empty counts as none.
  if (it != ModelOverrides.end() && !it->second.empty()) return it->second;
  return Model;
}

}  // namespace harbinet::config
