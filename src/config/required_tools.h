// The outside programs a configuration needs, with the setting that needs each and what the
// operator should do when one is missing; and the one combination the real `claude` refuses
// outright (root with bypassed permissions outside a declared sandbox). Start-up and the
// doctor both ask here, so they always agree.
//
//   for (const config::requiredTool& t : config::requiredTools(cfg)) lookPath(t.bin) ...
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace harbinet::config {

// A program the configuration makes necessary: its name on PATH, the setting that needs it
// and what the operator should do.
struct requiredTool {
  std::string bin;
  std::string why;
  std::string fix;
};

// The agent program of a provider name ("claude-cli", "codex-cli"); nullopt for others.
std::optional<requiredTool> providerTool(std::string_view provider);

// The agent programs of every known provider, in the table's order (claude, then codex).
std::vector<requiredTool> providerTools();

// The programs to check, in order: each provider's program in the provider set's order,
// then `gh` when git.forge is empty or exactly "github".
std::vector<requiredTool> requiredTools(const Config& cfg);

// What to do about claudeRefusesRootBypass.
inline constexpr std::string_view kRootBypassFix =
    "set IS_SANDBOX=1 in the runner's environment (for a container or sandbox), run as an "
    "unprivileged user, or set llm.dangerously_skip_permissions to false and "
    "llm.permission_mode to another mode";

// Claude Code refuses bypassed permissions (llm.dangerously_skip_permissions or
// permission_mode "bypassPermissions") when run as root unless IS_SANDBOX=1 is in its
// environment: with claude in the provider set, every claude run would fail.
bool claudeRefusesRootBypass(const Config& cfg, bool runningAsRoot, bool isSandbox);

}  // namespace harbinet::config
