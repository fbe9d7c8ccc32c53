// The table of programs the providers and the forge need.
#include "config/required_tools.h"

#include <algorithm>

namespace harbinet::config {
namespace {

// Maps provider names to the programs they run and gathers what a configuration needs. The tool
// list and the root check both start from the merged provider set, so a provider named for just
// one tier counts in each.
const requiredTool kGitHubTool{"gh", "git.forge=github",
                               "install the GitHub CLI and run `gh auth login`"};

// Each name here needs a branch in providerTool, because providerTools dereferences the result
// without a check.
constexpr std::string_view kProviderNames[] = {"claude-cli", "codex-cli"};

}  // namespace

std::optional<requiredTool> providerTool(std::string_view provider) {
  if (provider == "claude-cli") {
    return requiredTool{"claude", "llm.provider=claude-cli",
                        "install Claude Code so a `claude` binary is on PATH"};
  }
  if (provider == "codex-cli") {
    return requiredTool{"codex", "llm.provider=codex-cli",
                        "install a stock `codex` (e.g. `brew install --cask codex`) and run "
                        "`codex login` or set CODEX_API_KEY"};
  }
  return std::nullopt;
}

std::vector<requiredTool> providerTools() {
  std::vector<requiredTool> tools;
  for (std::string_view name : kProviderNames) tools.push_back(*providerTool(name));
  return tools;
}

std::vector<requiredTool> requiredTools(const Config& cfg) {
  std::vector<requiredTool> tools;
  for (const std::string& name : cfg.LLM.ProviderSet()) {
    // A provider without a known program adds no entry and raises no error.
    if (auto tool = providerTool(name)) tools.push_back(std::move(*tool));
  }
  if (cfg.Git.Forge.empty() || cfg.Git.Forge == "github") tools.push_back(kGitHubTool);
  return tools;
}

bool claudeRefusesRootBypass(const Config& cfg, bool runningAsRoot, bool isSandbox) {
  const bool bypass =
      cfg.LLM.DangerouslySkipPermissions || cfg.LLM.PermissionMode == "bypassPermissions";
  // Bypass as root outside a sandbox is still fine when the set holds codex-cli alone, hence the
  // search below.
  if (!runningAsRoot || !bypass || isSandbox) return false;
  auto set = cfg.LLM.ProviderSet();
  return std::find(set.begin(), set.end(), "claude-cli") != set.end();
}

}  // namespace harbinet::config
