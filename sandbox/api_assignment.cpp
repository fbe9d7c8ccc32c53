// Next assignment: the platform picks one card for an agent, reserves it for that agent
// alone, and answers with everything the agent needs to work it.
//
// For each of the agent's roles (or the one asked for), the role's stage of the
// workspace's pipeline says which cards fit (card_rules.h). A card the agent already holds
// a live reservation for comes first; otherwise the most urgent fitting card that no other
// agent has reserved, in board order on a tie. Nothing fits: 204.
#include <algorithm>
#include <chrono>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/card_rules.h"
#include "sandbox/record_shape.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

std::string text(const json& obj, const json::json_pointer& at) {
  return obj.contains(at) && obj[at].is_string() ? obj[at].get<std::string>() : "";
}

// The stage of a role in a workspace's pipeline, or null.
const json* stageOf(const Workspace& ws, std::string_view role) {
  const json& cfg = ws.workspace_config;
  auto pipeline = cfg.find("pipeline_config");
  if (pipeline == cfg.end() || !pipeline->is_object()) return nullptr;
  auto stages = pipeline->find("stages");
  if (stages == pipeline->end() || !stages->is_array()) return nullptr;
  for (const json& stage : *stages) {
    if (stage.is_object() && stage.value("role", json()) == json(role)) return &stage;
  }
  return nullptr;
}

// The roles to look for work in: the one asked for when the agent holds it, else all.
std::vector<std::string> rolesFor(const Agent& agent, const std::string& asked) {
  std::vector<std::string> roles = agent.team_roles;
  if (agent.team_role && std::ranges::find(roles, *agent.team_role) == roles.end()) {
    roles.push_back(*agent.team_role);
  }
  if (asked.empty()) return roles;
  if (std::ranges::find(roles, asked) == roles.end()) return {};
  return {asked};
}

// The AssignmentLLM of a role: the stage's provider and model, the slug of the agent's
// prompt for the stage, and whatever the workspace's assignment_llm sets for the role.
json llmFor(const Workspace& ws, const Agent& agent, const json& stage, const std::string& role) {
  const std::string llmStage = text(stage, "/llm/stage"_json_pointer);
  std::string slug;
  for (const json& p : promptConfigsJson(agent.prompt_configs)) {
    if (p.value("stage", "") == llmStage || p.value("team_role", "") == role) {
      slug = p.value("slug", "");
      break;
    }
  }
  json llm = {{"provider", text(stage, "/llm/provider"_json_pointer)},
              {"model", text(stage, "/llm/model"_json_pointer)},
              {"tier", ""},
              {"prompt_slug", slug},
              {"tool_policy", {{"deny", json::array()}}},
              {"output_schema", ""}};
  if (auto set = ws.assignment_llm.find(role); set != ws.assignment_llm.end()) llm.update(*set);
  return llm;
}

json answer(const State& s, const Workspace& ws, const Agent& agent, const Card& card,
            const json& stage, const std::string& role, const Reservation& r) {
  const Board& board = s.work.boards.at(card.board_id);
  const Column* column = s.work.column(card.board_id, card.column_id);
  json out = {{"card", cardJson(card, s.work)},
              {"board", {{"id", board.id}, {"slug", board.slug}, {"name", board.name}}},
              {"column",
               {{"id", card.column_id},
                {"name", column ? column->name : ""},
                {"column_type", column ? column->column_type : ""}}}};
  const GitRepo* repo = board.repos.empty() ? nullptr : &board.repos.front();
  for (const GitRepo& g : board.repos) {
    if (!card.git_repo_slug.empty() && g.slug == card.git_repo_slug) repo = &g;
  }
  if (repo != nullptr) {
    json j = {{"id", repo->id},
              {"slug", repo->slug},
              {"name", repo->name},
              {"url", repo->url},
              {"default_branch", repo->default_branch}};
    if (!repo->integration_branch.empty()) j["integration_branch"] = repo->integration_branch;
    out["repo"] = j;
  }
  std::string action = text(stage, "/claim/execution_action"_json_pointer);
  if (action.empty()) action = text(stage, "/llm/stage"_json_pointer);
  out["role"] = role;
  out["stage_action"] = action;
  out["reservation"] = {{"id", r.id}, {"expires_at", r.expires_at}};
  out["context"] = card.context;
  out["llm"] = llmFor(ws, agent, stage, role);
  return out;
}

// The card of the stage for the agent: its own live reservation first, then the most
// urgent free card in board order.
const Card* pick(State& s, const Workspace& ws, const json& stage, const Agent& agent,
                 const std::string& boardId) {
  const Card* best = nullptr;
  for (const Board* b : s.work.boardsOf(ws.id)) {
    if (!boardId.empty() && b->id != boardId) continue;
    for (const Card* c : s.work.cardsOn(b->id)) {
      if (!stageTakes(stage, *c, s.work, agent.id)) continue;
      const Reservation* held = s.reservation(c->id);
      if (held && held->agent_id == agent.id) return c;
      if (held) continue;
      if (best == nullptr || priorityRank(c->priority) > priorityRank(best->priority)) best = c;
    }
  }
  return best;
}

Reply nextAssignment(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const std::string agentId = call.param("agent");
  auto found = s.identity.agents.find(agentId);
  if (found == s.identity.agents.end()) return notFound("agent", agentId);
  if (scope->caller.agent_id != agentId) {
    return errorReply(403, "an agent may only ask for its own assignments", "forbidden");
  }
  auto body = objectBody(call);
  if (!body) return body.error();
  std::string role, boardId;
  FieldReader r(*body, "body");
  r.read("role_override", role);
  r.read("board_id", boardId);
  if (auto bad = problem(r)) return *bad;
  if (!boardId.empty()) {
    auto board = s.work.boards.find(boardId);
    if (board == s.work.boards.end() || board->second.workspace_id != scope->ws->id) {
      return notFound("board", boardId);
    }
  }
  const Agent& agent = found->second;
  for (const std::string& candidate : rolesFor(agent, role)) {
    const json* stage = stageOf(*scope->ws, candidate);
    if (stage == nullptr) continue;
    const Card* card = pick(s, *scope->ws, *stage, agent, boardId);
    if (card == nullptr) continue;
    const Reservation* held = s.reservation(card->id);
    if (held == nullptr) {
      const auto expires =
          std::chrono::system_clock::now() + std::chrono::seconds(s.reservation_seconds);
      Reservation fresh{.id = s.newId("res"),
                        .card_id = card->id,
                        .agent_id = agent.id,
                        .role = candidate,
                        .expires = expires,
                        .expires_at = formatTimestamp(expires)};
      held = &s.reservations.insert_or_assign(card->id, std::move(fresh)).first->second;
      changed.add("card.reserved",
                  {{"card_id", card->id}, {"agent_id", agent.id}, {"role", candidate}});
    }
    return jsonReply(200, answer(s, *scope->ws, agent, *card, *stage, candidate, *held));
  }
  return Reply{.status = 204, .body = "", .content_type = "application/json", .headers = {}};
}

}  // namespace

void addAssignmentRoutes(Router& api, Store& store) {
  api.add("POST", "/api/workspaces/{ws}/agents/{agent}/next-assignment",
          changing(store, nextAssignment));
}

}  // namespace harbinet::sandbox
