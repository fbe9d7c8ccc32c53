// Workspace, board and card records and their JSON forms.
#include "sandbox/workspaces.h"

#include <algorithm>

#include "sandbox/record_shape.h"

namespace harbinet::sandbox {

using nlohmann::json;

bool isColumnType(std::string_view type) {
  return std::find(kColumnTypes.begin(), kColumnTypes.end(), type) != kColumnTypes.end();
}

const Workspace* Workspaces::workspaceBySlug(std::string_view slug) const {
  for (const Workspace& ws : workspaces) {
    if (ws.slug == slug) return &ws;
  }
  return nullptr;
}

const Column* Workspaces::column(std::string_view board_id, std::string_view column_id) const {
  auto it = boards.find(board_id);
  if (it == boards.end()) return nullptr;
  for (const Column& c : it->second.columns) {
    if (c.id == column_id) return &c;
  }
  return nullptr;
}

const Column* Workspaces::firstColumnOfType(std::string_view board_id,
                                            std::string_view type) const {
  auto it = boards.find(board_id);
  if (it == boards.end()) return nullptr;
  for (const Column& c : it->second.columns) {
    if (c.column_type == type) return &c;
  }
  return nullptr;
}

json workspaceJson(const Workspace& ws) {
  return {{"id", ws.id}, {"name", ws.name}, {"slug", ws.slug}};
}

json boardJson(const Board& board) {
  return {{"id", board.id},
          {"workspace_id", board.workspace_id},
          {"name", board.name},
          {"slug", board.slug}};
}

json columnJson(const Column& c) {
  return {{"id", c.id}, {"name", c.name}, {"position", c.position}, {"column_type", c.column_type}};
}

json cardJson(const Card& card, const Workspaces& work) {
  const Column* col = work.column(card.board_id, card.column_id);
  json participants = json::array();
  for (const CardParticipant& p : card.participants) {
    participants.push_back({{"user_id", p.user_id}, {"agent_id", p.agent_id}, {"role", p.role}});
  }
  json j = {{"id", card.id},
            {"column_id", card.column_id},
            {"column_type", col ? col->column_type : ""},
            {"board_id", card.board_id},
            {"title", card.title},
            {"description", card.description},
            {"card_type", card.card_type},
            {"priority", card.priority},
            {"position", card.position},
            {"due_date", card.due_date ? json(*card.due_date) : json(nullptr)},
            {"status", card.status},
            {"labels", card.labels},
            {"participants", participants},
            {"created_at", card.created_at},
            {"updated_at", card.updated_at}};
  if (card.budget_usd_override) j["budget_usd_override"] = *card.budget_usd_override;
  if (!card.git_repo_slug.empty()) j["git_repo_slug"] = card.git_repo_slug;
  return j;
}

json workspaceConfigJson(const Workspace* ws) {
  json j = {{"max_rework_attempts", 0},
            {"card_cooldown_hours", 0},
            {"commit_message_template", ""},
            {"pr_description_template", ""},
            {"version", 0},
            {"pipeline_config", nullptr}};
  if (ws != nullptr) j.update(ws->workspace_config);
  j["pipeline_config"] = pipelineConfigJson(j["pipeline_config"]);
  return j;
}

}  // namespace harbinet::sandbox
