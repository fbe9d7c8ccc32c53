// The arguments of the platform operations that take many of them, as records, so that a
// call names each argument instead of lining up eight strings.
//
//   auto cards = client.SearchCards(ctx, ws, board, {.HasAssignee = false, .Limit = 50});
//   auto id = client.CreateCard(ctx, ws, board, {.column_id = col, .title = "Fix flaky test"});
//   auto exec = client.LogExecutionStartWithLLM(ctx, {.agent_id = a, .workspace_slug = ws,
//                                                     .action = "implement_card", ...});
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace harbinet::keldra {

// The filters of a card search. Unset members add nothing to the query.
struct SearchCardsParams {
  std::string AssigneeID{};
  std::string ColumnType{};
  std::string ExcludeColumnType{};
  std::optional<bool> HasAssignee{};
  std::string Label{};
  std::string Priority{};
  int64_t Limit = 0;                 // sent when above 0
  bool AllDependenciesDone = false;  // sent only when true
};

// The query a search sends, "?assignee_id=..&.." in the platform's fixed order, or "".
std::string SearchCardsQuery(const SearchCardsParams& p);

struct CreateCardParams {
  std::string column_id{};
  std::string title{};
  std::string description{};
  std::string card_type{};      // sent when non-empty
  std::string priority{};       // sent when non-empty
  std::string git_repo_slug{};  // sent when non-empty
  // Sent when given, an empty list as [].
  std::optional<std::vector<std::string>> labels{};
};

struct NoteParams {
  std::string card_id{};
  std::string kind{};  // "system", "review_verdict", ...
  std::string title{};
  std::string content{};
  std::string failure_class{};  // sent when non-empty
  bool pinned = false;
};

// The opening of an execution; board, card, role and the three model fields are sent only
// when non-empty.
struct ExecutionStart {
  std::string agent_id{};
  std::string workspace_slug{};
  std::string action{};
  std::string board_id{};
  std::string card_id{};
  std::string input_summary{};
  std::string role{};
  std::string prompt_slug{};
  std::string model{};
  std::string provider{};
};

}  // namespace harbinet::keldra
