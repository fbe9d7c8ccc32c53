// The provider registry: a table of constructors by name, built once at start-up.
#include "runner/providers.h"

#include "llm/claude_cli.h"
#include "llm/codex_cli.h"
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
      {"codex-cli",
       [] {
         auto codex = std::make_shared<llm::CodexCLI>();
         codex->CodexBin = "codex";
         return std::shared_ptr<const llm::Provider>(std::move(codex));
       }},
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
    // codex sends its requests without a key when it finds none and fails late and
    // obscurely, so a missing key stops the start here.
    if (auto* codex = dynamic_cast<const llm::CodexCLI*>(reg.providers[name].get())) {
      if (auto st = codex->CheckAPIKey(); !st) {
        log::error("codex cannot find an API key", {{"provider", name}, {"error", st.error()}});
        return std::unexpected(1);
      }
    }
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
