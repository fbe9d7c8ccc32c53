// Workspaces, boards, their repositories, definitions and context, and prompt
// configurations.
#include <ranges>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/record_shape.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Serves reads of workspaces, boards and what hangs off them, plus one write that replaces a
// board's definition. A handler first calls resolve, which gives either a scope or the error reply
// to send back as it stands, then shapes what the scope points to as JSON. The write also checks
// the body before it touches the state, and records the change. addBoardRoutes ties the handlers
// to their paths, and a handler that uses scope->ws or scope->board relies on its path naming that
// part.
constexpr const char* kBoard = "/api/workspaces/{ws}/boards/{board}";

std::string at(std::string_view suffix) { return std::string(kBoard) + std::string(suffix); }

// The path names no workspace, so the agent's limits are applied here as a filter. An empty list
// means no limit: a caller with no agent, or an agent whose allowed_workspaces is empty, gets
// every workspace.
Reply listWorkspaces(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  std::vector<std::string> allowed;
  if (scope->caller.agent_id)
    allowed = s.identity.agents.at(*scope->caller.agent_id).allowed_workspaces;
  json out = json::array();
  for (const Workspace& ws : s.work.workspaces) {
    if (allowed.empty() || std::ranges::find(allowed, ws.slug) != allowed.end()) {
      out.push_back(workspaceJson(ws));
    }
  }
  return jsonReply(200, out);
}

Reply listBoards(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  json out = json::array();
  for (const Board* b : s.work.boardsOf(scope->ws->id)) out.push_back(boardJson(*b));
  return jsonReply(200, out);
}

Reply getBoard(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  json b = boardJson(*scope->board);
  b["columns"] = json::array();
  for (const Column& c : scope->board->columns) b["columns"].push_back(columnJson(c));
  return jsonReply(200, b);
}

Reply listRepos(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  json out = json::array();
  for (const GitRepo& r : scope->board->repos) out.push_back(gitRepoJson(r));
  return jsonReply(200, out);
}

Reply getContext(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const auto& def = scope->board->definition;
  // A board without a definition still answers 200 here, with a null definition, where
  // getDefinition answers 404.
  return jsonReply(200, json{{"board", boardJson(*scope->board)},
                             {"definition", def ? definitionJson(*def) : json(nullptr)}});
}

Reply getDefinition(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  if (!scope->board->definition) return notFound("definition", scope->board->id);
  return jsonReply(200, definitionJson(*scope->board->definition));
}

// The whole content is replaced, as the platform does; the scope stays unless given.
Reply putDefinition(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  FieldReader r(*body, "body");
  const json* content = r.object("content");
  // Starting from the stored definition is what keeps its scope when the body gives none. A board
  // without a definition starts from the defaults.
  Definition next = scope->board->definition.value_or(Definition{});
  r.read("scope", next.scope);
  if (auto bad = problem(r)) return *bad;
  // Problems the reader noted are answered first, so what is left for this check is a body without
  // content.
  if (content == nullptr) return invalid("body.content: required");
  next.content = *content;
  Board& board = s.work.boards.at(scope->board->id);
  board.definition = std::move(next);
  changed.add("board.definition_updated", {{"board_id", board.id}});
  return jsonReply(200, definitionJson(*board.definition));
}

Reply listPromptConfigs(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  // Presence is kept apart from the value: without team_role everything is listed, while an empty
  // team_role is still a filter and picks the configurations whose team_role is empty or absent.
  const bool filtered = call.req.has_param("team_role");
  const std::string role = call.req.get_param_value("team_role");
  json out = json::array();
  for (const json& p : promptConfigsJson(scope->ws->prompt_configs)) {
    if (!filtered || p.value("team_role", "") == role) out.push_back(p);
  }
  return jsonReply(200, out);
}

}  // namespace

void addBoardRoutes(Router& api, Store& store) {
  api.add("GET", "/api/workspaces", reading(store, listWorkspaces));
  api.add("GET", "/api/workspaces/{ws}/boards", reading(store, listBoards));
  api.add("GET", kBoard, reading(store, getBoard));
  api.add("GET", at("/git-repos"), reading(store, listRepos));
  api.add("GET", at("/context"), reading(store, getContext));
  api.add("GET", at("/definitions"), reading(store, getDefinition));
  api.add("PUT", at("/definitions"), changing(store, putDefinition));
  api.add("GET", "/api/workspaces/{ws}/prompt-configs", reading(store, listPromptConfigs));
}

}  // namespace harbinet::sandbox
