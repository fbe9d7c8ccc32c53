// Workspaces, boards, repositories and the card operations: search, read, change, move,
// claim, participants, creation and dependencies.
#include <utility>

#include "keldra/client.h"

namespace harbinet::keldra {

using base::json::Value;

namespace {

// Each operation here turns its arguments into one HTTP request and its answer into a typed
// result. The common path is the same: url fills a path template with identifiers wrapped by kind,
// an error from it ends the call before anything is sent, and then jsonGet, jsonRequest or
// jsonRequestDecode does the exchange. Reads return decoded records, while most changes return
// only a Status. Optional inputs are left out of the query or body when unset, so that the
// platform can tell "not given" from "empty". The methods are const and keep nothing between
// calls.
constexpr std::string_view kBoard = "/api/workspaces/{}/boards/{}";
// Extends kBoard by a third slot, so the identifiers must be passed in the order workspace, board,
// card.
constexpr std::string_view kCard = "/api/workspaces/{}/boards/{}/cards/{}";

std::string join(std::string_view a, std::string_view b) { return std::string(a) + std::string(b); }

}  // namespace

// Builds only the query part of the search URL. Unset filters add nothing: with Label "bug" and
// Limit 20, just label and limit are added, and the platform sees no trace of the others.
std::string SearchCardsQuery(const SearchCardsParams& p) {
  Query q;
  if (!p.AssigneeID.empty()) q.add("assignee_id", p.AssigneeID);
  if (!p.ColumnType.empty()) q.add("column_type", p.ColumnType);
  if (!p.ExcludeColumnType.empty()) q.add("exclude_column_type", p.ExcludeColumnType);
  // Three states: unset adds no filter, true asks for assigned cards and false for unassigned
  // ones. The condition tests whether a value is present; the value itself is read only inside.
  if (p.HasAssignee) q.add("has_assignee", *p.HasAssignee ? "true" : "false");
  if (!p.Label.empty()) q.add("label", p.Label);
  if (!p.Priority.empty()) q.add("priority", p.Priority);
  // Zero and negative limits are not sent, which leaves the number of results to the platform.
  if (p.Limit > 0) q.add("limit", std::to_string(p.Limit));
  // There is no way to ask for the opposite: false means that the filter is off, not that cards
  // with open dependencies are wanted.
  if (p.AllDependenciesDone) q.add("all_dependencies_done", "true");
  return q.text();
}

base::Result<std::vector<Workspace>> Client::ListWorkspaces(const base::Context& ctx) const {
  // The path has no slots to fill, so it is appended to the base URL directly and needs no url
  // call that could fail.
  return jsonGet<std::vector<Workspace>>(ctx, *this, baseURL_ + "/api/workspaces");
}

base::Result<std::vector<Board>> Client::ListBoards(const base::Context& ctx,
                                                    std::string_view ws) const {
  auto u = url("ListBoards", "/api/workspaces/{}/boards", {wsSlug(ws)});
  if (!u) return base::fail(u.error());
  return jsonGet<std::vector<Board>>(ctx, *this, std::move(*u));
}

namespace {
// The board answer; only its columns are read.
struct BoardAnswer {
  std::vector<BoardColumn> columns{};
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&BoardAnswer::columns, "columns"));
  }
};
}  // namespace

base::Result<std::vector<BoardColumn>> Client::GetBoard(const base::Context& ctx,
                                                        std::string_view ws,
                                                        std::string_view board) const {
  auto u = url("GetBoard", kBoard, {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  // Fetches and decodes in two steps so that a malformed answer is reported as "decoding board",
  // apart from a failed request, whose error passes through unchanged.
  auto body = exchange(ctx, "GET", std::move(*u));
  if (!body) return base::fail(body.error());
  auto answer = base::json::decode<BoardAnswer>(*body);
  if (!answer) return base::fail(base::wrap("decoding board", answer.error()));
  // Moves the list out of the local answer, which is about to be destroyed, instead of copying
  // each column.
  return std::move(answer->columns);
}

base::Result<std::vector<GitRepo>> Client::ListGitRepos(const base::Context& ctx,
                                                        std::string_view ws,
                                                        std::string_view board) const {
  auto u = url("ListGitRepos", join(kBoard, "/git-repos"), {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  return jsonGet<std::vector<GitRepo>>(ctx, *this, std::move(*u));
}

base::Result<std::vector<Card>> Client::SearchCards(const base::Context& ctx, std::string_view ws,
                                                    std::string_view board,
                                                    const SearchCardsParams& params) const {
  auto u = url("SearchCards", join(kBoard, "/cards/search"), {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  // The query is added after url has filled the slots, so a label containing "{}" cannot be taken
  // for a slot.
  return jsonGet<std::vector<Card>>(ctx, *this, *u + SearchCardsQuery(params));
}

base::Result<Card> Client::GetCard(const base::Context& ctx, std::string_view ws,
                                   std::string_view board, std::string_view card) const {
  auto u = url("GetCard", kCard, {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  return jsonGet<Card>(ctx, *this, std::move(*u));
}

// The caller decides which keys are in fields, and they are sent as given with no check here. Use
// Card's JSON key names, not C++ names from elsewhere.
base::Status Client::UpdateCard(const base::Context& ctx, std::string_view ws,
                                std::string_view board, std::string_view card,
                                const Value& fields) const {
  auto u = url("UpdateCard", kCard, {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "PATCH", std::move(*u), fields);
}

// The target is a column id, not a type. A caller that knows only the type has to find the id in
// the list from GetBoard. A position of 1.5 puts the card between neighbours at 1 and 2.
base::Status Client::MoveCard(const base::Context& ctx, std::string_view ws, std::string_view board,
                              std::string_view card, std::string_view column,
                              double position) const {
  auto u = url("MoveCard", join(kCard, "/move"), {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "PATCH", std::move(*u),
                     Value{{"column_id", column}, {"position", position}});
}

// The card is named in the path and the claiming agent in the body. A refusal by the platform
// comes back as a failed Status, so the result must be checked before work starts.
base::Status Client::ClaimCard(const base::Context& ctx, std::string_view ws,
                               std::string_view board, std::string_view card,
                               std::string_view agent) const {
  auto u = url("ClaimCard", join(kCard, "/claim"), {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "POST", std::move(*u), Value{{"agent_id", agent}});
}

base::Status Client::AddCardParticipant(const base::Context& ctx, std::string_view ws,
                                        std::string_view board, std::string_view card,
                                        std::string_view user, std::string_view role,
                                        std::string_view agent,
                                        std::string_view pipelineRole) const {
  auto u = url("AddCardParticipant", join(kCard, "/participants"),
               {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  Value body{{"user_id", user}, {"role", role}};
  // An empty agent leaves the key out altogether; sending "" would name an agent with an empty id.
  if (!agent.empty()) body["agent_id"] = agent;
  // Separate from role above: this is the value that RemoveCardParticipantsByRole later selects
  // by.
  if (!pipelineRole.empty()) body["pipeline_role"] = pipelineRole;
  return jsonRequest(ctx, "POST", std::move(*u), body);
}

base::Status Client::RemoveCardParticipant(const base::Context& ctx, std::string_view ws,
                                           std::string_view board, std::string_view card,
                                           std::string_view user) const {
  // The user fills a fourth slot, which comes from the suffix, so it has to be last in the list.
  auto u = url("RemoveCardParticipant", join(kCard, "/participants/{}"),
               {wsSlug(ws), boardID(board), cardID(card), userID(user)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "DELETE", std::move(*u));
}

base::Status Client::RemoveCardParticipantsByRole(const base::Context& ctx, std::string_view ws,
                                                  std::string_view board, std::string_view card,
                                                  std::string_view role) const {
  // role here is the pipeline role, not the "role" key that AddCardParticipant sends. Passing
  // "helper" does not select participants by that other key.
  auto u = url("RemoveCardParticipantsByRole", join(kCard, "/participants/by-pipeline-role/{}"),
               {wsSlug(ws), boardID(board), cardID(card), pipelineRole(role)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "DELETE", std::move(*u));
}

namespace {
// The creation answer cut down to the one value CreateCard returns; use GetCard with that id to
// read the whole card.
struct CreatedCard {
  std::string id{};
  static constexpr auto json_fields() {
    return base::json::fields(base::json::field(&CreatedCard::id, "id"));
  }
};
}  // namespace

base::Result<std::string> Client::CreateCard(const base::Context& ctx, std::string_view ws,
                                             std::string_view board,
                                             const CreateCardParams& p) const {
  auto u = url("CreateCard", join(kBoard, "/cards"), {wsSlug(ws), boardID(board)});
  if (!u) return base::fail(u.error());
  // These three keys are always sent, even when empty. Those added below appear only when the
  // caller supplied them.
  Value body{{"column_id", p.column_id}, {"title", p.title}, {"description", p.description}};
  if (!p.git_repo_slug.empty()) body["git_repo_slug"] = p.git_repo_slug;
  if (!p.card_type.empty()) body["card_type"] = p.card_type;
  if (!p.priority.empty()) body["priority"] = p.priority;
  // Tests for presence, not for content: an empty list that was set is sent as an empty list,
  // while an unset one leaves the key out.
  if (p.labels) body["labels"] = *p.labels;
  CreatedCard created;
  // The answer is decoded into created, which is therefore declared before the call and is read
  // only once the status is good.
  if (auto st = jsonRequestDecode(ctx, "POST", std::move(*u), body, created); !st) {
    return base::fail(st.error());
  }
  return created.id;
}

// The direction matters: the card in the path is the one that waits, and the card in the body is
// what it waits for. With card "A" and dependsOn "B", A depends on B; swapping them reverses the
// dependency.
base::Status Client::AddCardDependency(const base::Context& ctx, std::string_view ws,
                                       std::string_view board, std::string_view card,
                                       std::string_view dependsOn) const {
  auto u = url("AddCardDependency", join(kCard, "/dependencies"),
               {wsSlug(ws), boardID(board), cardID(card)});
  if (!u) return base::fail(u.error());
  return jsonRequest(ctx, "POST", std::move(*u), Value{{"depends_on_card_id", dependsOn}});
}

}  // namespace harbinet::keldra
