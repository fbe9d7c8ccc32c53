// The coding-agent providers of a run: one provider object per name of the configured
// provider set, and the default one (the entry named by llm.provider).
//
//   auto providers = runner::buildProviders(cfg);
//   if (!providers) return providers.error();      // logged; the exit status
//   llm::Execution run = providers->defaultProvider->Execute(ctx, prompt, opts);
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "llm/provider.h"

namespace harbinet::runner {

struct ProviderRegistry {
  std::map<std::string, std::shared_ptr<const llm::Provider>> providers;
  std::shared_ptr<const llm::Provider> defaultProvider;
};

// Builds the provider of each name in the provider set. An unknown name logs Error
// "unknown LLM provider" (provider); a known provider this build does not have logs Error
// "LLM provider not available in this build" (provider); no default logs Error
// "no default LLM provider configured (llm.provider is empty)"; a codex provider without an
// API key in reach logs Error "codex cannot find an API key" (provider, error). Each gives
// exit status 1.
// On success logs Info "llm providers ready" (default, available, model).
std::expected<ProviderRegistry, int> buildProviders(const config::Config& cfg);

}  // namespace harbinet::runner
