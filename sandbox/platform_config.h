// The agent's platform configuration (the PlatformConfig record): the agent's own settings
// joined with one workspace's configuration and pipeline.
//
//   auto ws = resolveWorkspace(state.work, agent, slug);   // 404 / 403 as a Reply
//   if (!ws) return ws.error();
//   return jsonReply(200, platformConfigJson(agent, *ws));
#pragma once

#include <expected>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/identity.h"
#include "sandbox/reply.h"
#include "sandbox/workspaces.h"

namespace harbinet::sandbox {

// The workspace an agent's configuration is served for. With a slug: that workspace; 404
// when no workspace has the slug, 403 when the agent's allowed_workspaces leave it out.
// Without one: the first allowed workspace, else the first workspace of the seed; null when
// there are no workspaces at all.
std::expected<const Workspace*, Reply> resolveWorkspace(const Workspaces& work, const Agent& agent,
                                                        std::string_view slug);

nlohmann::json platformConfigJson(const Agent& agent, const Workspace* ws);

// The agent's budget as both records show it: remaining (never below 0) and the share used
// (in percent) only with a budget; exceeded once spending reaches the budget.
struct Budget {
  nlohmann::json remaining_usd;
  nlohmann::json percentage_used;
  bool exceeded = false;
};
Budget budgetOf(const Agent& agent);

// The BudgetStatus record.
nlohmann::json budgetStatusJson(const Agent& agent);

}  // namespace harbinet::sandbox
