// The agent check of the start-up sequence.
#include "runner/agent_check.h"

#include <algorithm>

#include "base/text.h"

namespace harbinet::runner {

// Judges the agent by its active flag first and its workspace list second, so a deactivated agent
// is reported as such even when the slug would fail too.
base::Status validateAgentConfig(const keldra::AgentConfig* agent, std::string_view workspaceSlug) {
  if (agent == nullptr) return {};
  if (!agent->is_active) {
    return base::fail("agent " + base::quote(agent->name) + " is deactivated on the platform");
  }
  const auto& allowed = agent->allowed_workspaces;
  // An empty list restricts nothing; with only "acme" listed, "Acme" fails.
  if (!allowed.empty() &&
      std::find(allowed.begin(), allowed.end(), workspaceSlug) == allowed.end()) {
    return base::fail("workspace " + base::quote(workspaceSlug) +
                      " not in agent's allowed_workspaces " + base::format_list(allowed));
  }
  return {};
}

}  // namespace harbinet::runner
