// The control surface's view of the whole state.
#include "sandbox/state.h"

namespace harbinet::sandbox {

using nlohmann::json;

json stateJson(const State& s) {
  json users = json::array();
  for (const auto& [id, user] : s.identity.users) {
    json u = userJson(user);
    // Keys stay out of the dump; a count is enough to see that the seed gave one.
    int64_t keys = 0;
    for (const auto& [key, owner] : s.identity.keys) {
      if (owner.user_id == id && !owner.agent_id) ++keys;
    }
    u["api_key_count"] = keys;
    users.push_back(std::move(u));
  }
  json agents = json::array();
  for (const auto& [id, agent] : s.identity.agents) agents.push_back(agentStateJson(agent));

  json workspaces = json::array();
  for (const Workspace& ws : s.work.workspaces) {
    json w = workspaceJson(ws);
    w["workspace_config"] = workspaceConfigJson(&ws);
    workspaces.push_back(std::move(w));
  }
  json boards = json::array();
  for (const auto& [id, board] : s.work.boards) {
    json b = boardJson(board);
    b["columns"] = json::array();
    for (const Column& c : board.columns) b["columns"].push_back(columnJson(c));
    boards.push_back(std::move(b));
  }
  json cards = json::array();
  for (const auto& [id, card] : s.work.cards) cards.push_back(cardJson(card, s.work));

  return {{"users", users},
          {"agents", agents},
          {"workspaces", workspaces},
          {"boards", boards},
          {"cards", cards}};
}

}  // namespace harbinet::sandbox
