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

#include "sandbox/board_loop.h"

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
  // PromptConfig objects, as the prompt-configs route serves them.
  nlohmann::json prompt_configs = nlohmann::json::array();
  // Per role, AssignmentLLM members that next-assignment answers instead of the ones it
  // derives from the role's stage.
  nlohmann::json assignment_llm = nlohmann::json::object();
};

struct Column {
  std::string id;
  std::string name;
  double position = 0;
  std::string column_type;
};

// A repository linked to a board. A local one is a bare repository that tests clone and
// push to for real; url is then its absolute path or its file:// URL.
struct GitRepo {
  std::string id;
  std::string name;
  std::string slug;
  std::string url;
  std::string default_branch = "main";
  std::string provider;
  bool require_branch_protection = false;
  std::string integration_branch;
};

// The board's project definition.
struct Definition {
  std::string scope;
  nlohmann::json content = nlohmann::json::object();
};

struct Board {
  std::string id;
  std::string workspace_id;
  std::string name;
  std::string slug;
  std::vector<Column> columns;  // in position order
  std::vector<GitRepo> repos;
  std::optional<Definition> definition;
  std::optional<BoardLoop> loop;
};

struct CardParticipant {
  std::string user_id;
  std::string agent_id;
  std::string role;
  std::string pipeline_role;  // kept by the platform, not part of the card record
};

// The latest review verdict of a card.
struct Verdict {
  std::string decision;
  std::string note_id;
  std::string created_at;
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
  // What a shipped card records of its work; shown only when set.
  std::string pr_url;
  std::string branch_name;
  std::vector<std::string> depends_on;  // card ids; the card waits until they are done
  std::optional<Verdict> verdict;
  std::map<std::string, std::string> context;  // handed out with an assignment
};

struct Workspaces {
  std::vector<Workspace> workspaces;  // in seed order: the first is the default one
  std::map<std::string, Board, std::less<>> boards;
  std::map<std::string, Card, std::less<>> cards;

  const Workspace* workspaceBySlug(std::string_view slug) const;
  const Workspace* workspaceById(std::string_view id) const;
  const Column* column(std::string_view board_id, std::string_view column_id) const;
  // The first column of a type on a board, in position order (where cards are moved to).
  const Column* firstColumnOfType(std::string_view board_id, std::string_view type) const;
  // The type of the card's column ("" when the column is gone).
  std::string columnType(const Card& card) const;
  // The boards of a workspace, in id order.
  std::vector<const Board*> boardsOf(std::string_view workspace_id) const;
  // The cards of a board in board order: by column position, then card position, then id.
  std::vector<const Card*> cardsOn(std::string_view board_id) const;
  // Whether every card this one depends on is in a done column.
  bool dependenciesDone(const Card& card) const;
};

nlohmann::json workspaceJson(const Workspace& ws);
nlohmann::json boardJson(const Board& board);
nlohmann::json columnJson(const Column& column);
nlohmann::json cardJson(const Card& card, const Workspaces& work);
// The control surface's view of a card: the record, participants with their pipeline
// roles, dependencies, verdict and assignment context.
nlohmann::json cardStateJson(const Card& card, const Workspaces& work);
// The GitRepo record (the integration branch is only part of an assignment's repository).
nlohmann::json gitRepoJson(const GitRepo& repo);
nlohmann::json verdictJson(const Verdict& verdict);
nlohmann::json definitionJson(const Definition& definition);
// WorkspaceConfigData: the seeded blob over zero values, its pipeline filled to the
// records' shape; with no workspace, zero values and no pipeline.
nlohmann::json workspaceConfigJson(const Workspace* ws);

}  // namespace harbinet::sandbox
