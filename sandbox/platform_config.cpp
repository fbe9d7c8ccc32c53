// Workspace choice and the PlatformConfig record.
#include "sandbox/platform_config.h"

#include <algorithm>

#include "sandbox/record_shape.h"

namespace harbinet::sandbox {

using nlohmann::json;

// Picks the workspace whose configuration an agent gets and builds the two JSON records that show
// an agent's settings and spending. A caller resolves the workspace first and passes the result to
// platformConfigJson. Both records take their derived budget figures from budgetOf, so they agree
// with each other.
std::expected<const Workspace*, Reply> resolveWorkspace(const Workspaces& work, const Agent& agent,
                                                        std::string_view slug) {
  const auto& allowed = agent.allowed_workspaces;
  if (slug.empty()) {
    // A first allowed slug that matches no workspace comes back as a null success, not a 404, so
    // callers must be ready for null here too.
    if (!allowed.empty()) return work.workspaceBySlug(allowed.front());
    return work.workspaces.empty() ? nullptr : &work.workspaces.front();
  }
  const Workspace* ws = work.workspaceBySlug(slug);
  // As JSON text the slug is quoted and its special characters escaped in the messages.
  std::string shown = json(slug).dump();
  if (ws == nullptr) return std::unexpected(errorReply(404, "workspace " + shown + " not found"));
  // An empty allowed list means no restriction. An unknown slug has already been answered with
  // 404, so 403 always concerns an existing workspace.
  if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), slug) == allowed.end()) {
    return std::unexpected(errorReply(403, "agent is not allowed in workspace " + shown));
  }
  return ws;
}

// With a budget of 20 and 25 spent, this gives 0 remaining, 125 percent and exceeded. Without a
// budget both figures stay null and exceeded stays false.
Budget budgetOf(const Agent& a) {
  Budget b{.remaining_usd = nullptr, .percentage_used = nullptr, .exceeded = false};
  if (a.budget_usd) {
    b.remaining_usd = std::max(0.0, *a.budget_usd - a.spent_usd);
    b.exceeded = a.spent_usd >= *a.budget_usd;
    // A budget of 0 can't be divided by, so the percentage stays null, while exceeded is already
    // true at 0 spent because 0 >= 0.
    if (*a.budget_usd > 0) b.percentage_used = a.spent_usd / *a.budget_usd * 100;
  }
  return b;
}

json budgetStatusJson(const Agent& a) {
  const Budget b = budgetOf(a);
  return {{"budget_usd", a.budget_usd ? json(*a.budget_usd) : json(nullptr)},
          {"spent_usd", a.spent_usd},
          {"remaining_usd", b.remaining_usd},
          {"percentage_used", b.percentage_used},
          {"is_exceeded", b.exceeded}};
}

json platformConfigJson(const Agent& a, const Workspace* ws) {
  const Budget budget = budgetOf(a);
  // Unset values go out as an explicit null, so the key is present in the record either way.
  auto orNull = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  return {{"agent_id", a.id},
          {"name", a.name},
          {"agent_type", a.agent_type},
          {"is_active", a.is_active},
          {"max_requests_per_minute", a.max_requests_per_minute},
          {"budget_usd", a.budget_usd ? json(*a.budget_usd) : json(nullptr)},
          {"spent_usd", a.spent_usd},
          {"remaining_usd", budget.remaining_usd},
          {"budget_exceeded", budget.exceeded},
          {"team_id", a.team_membership ? json(a.team_membership->team_id) : json(nullptr)},
          {"team_role", orNull(a.team_role)},
          {"team_roles", a.team_roles},
          {"board_id", orNull(a.board_id)},
          {"prompt_configs", promptConfigsJson(a.prompt_configs)},
          {"workspace_config", workspaceConfigJson(ws)}};
}

}  // namespace harbinet::sandbox
