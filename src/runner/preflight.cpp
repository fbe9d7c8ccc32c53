// The tool preflight of the start-up sequence.
#include "runner/preflight.h"

#include <algorithm>

#include "base/text.h"
#include "telemetry/logger.h"

namespace harbinet::runner {

namespace {

const requiredTool kGitHubTool{"gh", "git.forge=github",
                               "install the GitHub CLI and run `gh auth login`"};

bool claudeConfigured(const config::Config& cfg) {
  auto set = cfg.LLM.ProviderSet();
  return std::find(set.begin(), set.end(), "claude-cli") != set.end();
}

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

std::vector<requiredTool> requiredTools(const config::Config& cfg) {
  std::vector<requiredTool> tools;
  for (const std::string& name : cfg.LLM.ProviderSet()) {
    if (auto tool = providerTool(name)) tools.push_back(std::move(*tool));
  }
  if (cfg.Git.Forge.empty() || cfg.Git.Forge == "github") tools.push_back(kGitHubTool);
  return tools;
}

base::Status preflightTools(const config::Config& cfg, const LookPathFunc& lookPath) {
  for (const requiredTool& tool : requiredTools(cfg)) {
    if (lookPath(tool.bin)) continue;
    return base::fail(tool.why + " requires a " + base::quote(tool.bin) +
                      " binary on PATH but it was not found — " + tool.fix);
  }
  return {};
}

void warnRootBypass(const config::Config& cfg, bool runningAsRoot,
                    const std::function<std::optional<std::string>(std::string_view)>& getenv) {
  const bool bypass =
      cfg.LLM.DangerouslySkipPermissions || cfg.LLM.PermissionMode == "bypassPermissions";
  if (!runningAsRoot || !bypass || !claudeConfigured(cfg)) return;
  if (getenv && getenv("IS_SANDBOX") == "1") return;
  log::warn("claude refuses bypassed permissions when run as root: every claude run will fail",
            {{"fix",
              "set IS_SANDBOX=1 in the runner's environment (for a container or sandbox), run "
              "as an unprivileged user, or set llm.dangerously_skip_permissions to false and "
              "llm.permission_mode to another mode"}});
}

}  // namespace harbinet::runner
