// The provider registry: a table of constructors by name, built once at start-up.
#include "runner/providers.h"

#include "llm/claude_cli.h"
#include "telemetry/logger.h"

namespace harbinet::runner {

namespace {

using Factory = std::function<std::shared_ptr<const llm::Provider>()>;

// Every provider name there is, with its constructor; an empty one is a provider this
// build does not have yet.
const std::map<std::string, Factory>& providerFactories() {
  static const std::map<std::string, Factory> table = {
      {"claude-cli",
       [] {
         auto claude = std::make_shared<llm::ClaudeCLI>();
         claude->ClaudeBin = "claude";
         return std::shared_ptr<const llm::Provider>(std::move(claude));
       }},
      {"codex-cli", nullptr},
  };
  return table;
}

}  // namespace

std::expected<ProviderRegistry, int> buildProviders(const config::Config& cfg) {
  ProviderRegistry reg;
  const std::vector<std::string> set = cfg.LLM.ProviderSet();
  for (const std::string& name : set) {
    auto it = providerFactories().find(name);
    if (it == providerFactories().end()) {
      log::error("unknown LLM provider", {{"provider", name}});
      return std::unexpected(1);
    }
    if (!it->second) {
      log::error("LLM provider not available in this build", {{"provider", name}});
      return std::unexpected(1);
    }
    reg.providers[name] = it->second();
  }
  auto def = reg.providers.find(cfg.LLM.Provider);
  if (def == reg.providers.end()) {
    log::error("no default LLM provider configured (llm.provider is empty)");
    return std::unexpected(1);
  }
  reg.defaultProvider = def->second;
  log::info("llm providers ready",
            {{"default", def->second->Name()}, {"available", set}, {"model", cfg.LLM.Model}});
  return reg;
}

}  // namespace harbinet::runner
