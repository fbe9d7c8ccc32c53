// Workspaces, their boards with typed columns, and the cards on them; the workspace
// configuration the agents' platform configuration is served from.
//
//   const Workspace* ws = work.workspaceBySlug("demo");
//   json cfg = workspaceConfigJson(ws);     // WorkspaceConfigData with its pipeline
//   const Column* col = work.firstColumnOfType("board-1", "review");
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace harbinet::sandbox {

// The column types the platform knows.
inline constexpr std::array<std::string_view, 5> kColumnTypes = {"backlog", "active", "review",
                                                                 "done", "blocked"};
bool isColumnType(std::string_view type);

struct Workspace {
  std::string id;
  std::string name;
  std::string slug;
  // WorkspaceConfigData as seeded, pipeline_config included; served over the defaults, so
  // keys the sandbox does not know pass through unchanged.
  nlohmann::json workspace_config = nlohmann::json::object();
};

struct Column {
  std::string id;
  std::string name;
  double position = 0;
  std::string column_type;
};

struct Board {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string slug;
  std::vector<Column> columns;  // in position order
};

struct CardParticipant {
  std::string user_id;
  std::string agent_id;
  std::string role;
};

struct Card {
  std::string id;
  std::string board_id;
  std::string column_id;  // the column's type is looked up, never stored twice
  std::string title;
  std::string description;
  std::string card_type;
  std::string priority;
  double position = 0;
  std::optional<std::string> due_date;
  std::string status;
  std::vector<std::string> labels;
  std::vector<CardParticipant> participants;
  std::string created_at;
  std::string updated_at;
  std::optional<double> budget_usd_override;
  std::string git_repo_slug;
};

struct Workspaces {
  std::vector<Workspace> workspaces;  // in seed order: the first is the default one
  std::map<std::string, Board, std::less<>> boards;
  std::map<std::string, Card, std::less<>> cards;

  const Workspace* workspaceBySlug(std::string_view slug) const;
  const Column* column(std::string_view board_id, std::string_view column_id) const;
  // The first column of a type on a board, in position order (where cards are moved to).
  const Column* firstColumnOfType(std::string_view board_id, std::string_view type) const;
};

nlohmann::json workspaceJson(const Workspace& ws);
nlohmann::json boardJson(const Board& board);
nlohmann::json columnJson(const Column& column);
nlohmann::json cardJson(const Card& card, const Workspaces& work);
// WorkspaceConfigData: the seeded blob over zero values, its pipeline filled to the
// records' shape; with no workspace, zero values and no pipeline.
nlohmann::json workspaceConfigJson(const Workspace* ws);

}  // namespace harbinet::sandbox
