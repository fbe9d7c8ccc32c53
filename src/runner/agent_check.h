// The start-up check of the agent behind the key against the configured workspace.
//
//   if (auto st = runner::validateAgentConfig(client.agent().get(), cfg.Keldra.WorkspaceSlug);
//       !st) ...   // deactivated, or the workspace is not among the allowed ones
#pragma once

#include <string_view>

#include "base/error.h"
#include "keldra/records.h"

namespace harbinet::runner {

// No agent (a plain user's key) passes. A deactivated agent fails with
// "agent %q is deactivated on the platform"; an agent whose non-empty allowed_workspaces
// list lacks the slug (exact, case-sensitive) fails with
// "workspace %q not in agent's allowed_workspaces %v".
[[nodiscard]] base::Status validateAgentConfig(const keldra::AgentConfig* agent,
                                               std::string_view workspaceSlug);

}  // namespace harbinet::runner
