// Executions with their status history, prompt, tokens, cost and warnings; the agent's
// budget, which reported costs move; and the merge queue.
//
// A reported cost is the execution's cost so far: the execution takes the new value and
// the agent's spending moves by the difference, so reporting the same total twice does
// not count it twice.
#include <algorithm>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/platform_config.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Records what an agent runs and what it costs, and queues pull requests for merging. An execution
// is started, then updated and given warnings by its id; those three routes go through pathAgent,
// so an agent reaches only its own records. An update moves the agent's spent_usd along with the
// execution's cost, so the two must be changed together. The merge queue stands apart: it works
// from the workspace in the path and checks the card and repository against it.
constexpr const char* kExecutions = "/api/agents/{agent}/executions";

// The agent the path names, which must be the caller.
std::expected<const Agent*, Reply> pathAgent(const State& s, const Scope& scope, const Call& call) {
  const std::string id = call.param("agent");
  auto agent = s.identity.agents.find(id);
  if (agent == s.identity.agents.end()) return std::unexpected(notFound("agent", id));
  // An unknown agent is a 404 and a known one that is not the caller is a 403. A caller without an
  // agent fails this comparison too.
  if (scope.caller.agent_id != id) {
    return std::unexpected(
        errorReply(403, "an agent may only record its own executions", "forbidden"));
  }
  return &agent->second;
}

// Takes the agent from the path and not from the body, then checks each reference the body makes
// before an id is drawn. The board and card are optional, so an empty id skips its lookup.
Reply startExecution(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto agent = pathAgent(s, *scope, call);
  if (!agent) return agent.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  Execution e;
  e.agent_id = (*agent)->id;
  FieldReader r(*body, "body");
  r.require("workspace_slug", e.workspace_slug);
  r.require("action", e.action);
  r.require("input_summary", e.input_summary);
  r.read("board_id", e.board_id);
  r.read("card_id", e.card_id);
  r.read("role", e.role);
  r.read("prompt_slug", e.prompt_slug);
  r.read("model", e.model);
  r.read("provider", e.provider);
  if (auto bad = problem(r)) return *bad;
  if (e.action.empty()) return invalid("body.action: may not be empty");
  if (!s.work.workspaceBySlug(e.workspace_slug)) {
    return invalid("body.workspace_slug: unknown workspace " + jsonQuote(e.workspace_slug));
  }
  if (!e.board_id.empty() && !s.work.boards.contains(e.board_id)) {
    return invalid("body.board_id: unknown board " + jsonQuote(e.board_id));
  }
  if (!e.card_id.empty() && !s.work.cards.contains(e.card_id)) {
    return invalid("body.card_id: unknown card " + jsonQuote(e.card_id));
  }
  e.id = s.newId("exec");
  e.created_at = e.updated_at = nowTimestamp();
  // The history opens with the status a new Execution starts in, stamped with the creation time.
  // Later entries are added only when the status changes.
  e.status_history.push_back({e.status, e.created_at});
  changed.add("execution.started",
              {{"execution_id", e.id}, {"agent_id", e.agent_id}, {"action", e.action}});
  // e is moved away here, so the event above had to be built first and the reply below reads the
  // stored entry.
  s.executions.push_back(std::move(e));
  return jsonReply(201, executionJson(s.executions.back()));
}

Reply updateExecution(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto agent = pathAgent(s, *scope, call);
  if (!agent) return agent.error();
  const std::string id = call.param("exec");
  Execution* current = s.execution(id);
  // Another agent's execution is answered just like one that does not exist.
  if (current == nullptr || current->agent_id != (*agent)->id) return notFound("execution", id);
  auto body = objectBody(call);
  if (!body) return body.error();
  // Changes are gathered in a copy, and *current keeps the old values until the end. The status
  // and cost comparisons below depend on that, and a refused body leaves the execution and the
  // spending as they were.
  Execution next = *current;
  FieldReader r(*body, "body");
  r.read("status", next.status);
  r.read("output_summary", next.output_summary);
  r.read("input_prompt", next.input_prompt);
  r.read("error_message", next.error_message);
  r.read("tokens_used", next.tokens_used);
  r.read("cost_usd", next.cost_usd);
  r.read("duration_seconds", next.duration_seconds);
  r.read("ship_warnings", next.ship_warnings);
  if (auto bad = problem(r)) return *bad;
  if (!isExecutionStatus(next.status)) {
    return invalid("body.status: " + jsonQuote(next.status) +
                   " is not one of running, completed, failed, aborted, skipped");
  }
  if (next.tokens_used < 0 || next.cost_usd < 0 || next.duration_seconds < 0) {
    return invalid("body: tokens_used, cost_usd and duration_seconds may not be negative");
  }
  next.updated_at = nowTimestamp();
  // Sending the same status again adds nothing: running, completed, completed leaves two entries.
  if (next.status != current->status) next.status_history.push_back({next.status, next.updated_at});
  Agent& spender = s.identity.agents.at(next.agent_id);
  // Must run before *current is overwritten, or the difference would be zero. Reports of 0.50,
  // 0.80 and 0.80 add 0.50, 0.30 and 0, so the agent has spent 0.80; a later report of 0.60 takes
  // 0.20 back.
  spender.spent_usd += next.cost_usd - current->cost_usd;
  changed.add("execution.updated",
              {{"execution_id", id}, {"status", next.status}, {"fields", *body}});
  *current = std::move(next);
  return jsonReply(200, executionStateJson(*current));
}

// Appends a warning to an execution of the calling agent. Warnings pile up in the order they
// arrive, and equal ones are not merged.
Reply postWarning(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto agent = pathAgent(s, *scope, call);
  if (!agent) return agent.error();
  const std::string id = call.param("exec");
  Execution* e = s.execution(id);
  if (e == nullptr || e->agent_id != (*agent)->id) return notFound("execution", id);
  auto body = objectBody(call);
  if (!body) return body.error();
  ExecutionWarning w;
  FieldReader r(*body, "body");
  r.require("kind", w.kind);
  r.require("message", w.message);
  r.read("card_id", w.card_id);
  if (auto bad = problem(r)) return *bad;
  if (w.kind.empty()) return invalid("body.kind: may not be empty");
  w.created_at = nowTimestamp();
  changed.add("execution.warning", {{"execution_id", id}, {"kind", w.kind}});
  e->warnings.push_back(std::move(w));
  return jsonReply(201, executionStateJson(*e));
}

Reply budgetStatus(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  // The path says "me" and carries no agent id, so the agent comes from the caller and pathAgent
  // is not used.
  auto agent = callerAgent(s, *scope);
  if (!agent) return agent.error();
  return jsonReply(200, budgetStatusJson(**agent));
}

// The same pull request of a card queued again is the entry already there.
Reply enqueue(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  MergeEntry m;
  m.workspace_id = scope->ws->id;
  FieldReader r(*body, "body");
  r.require("card_id", m.card_id);
  r.require("repo_id", m.repo_id);
  r.require("pr_url", m.pr_url);
  r.require("pr_branch", m.pr_branch);
  r.read("integration_branch", m.integration_branch);
  if (auto bad = problem(r)) return *bad;
  auto card = s.work.cards.find(m.card_id);
  // The card must exist before its board is looked up, so the order of the two conditions matters.
  // A card of another workspace is reported as unknown.
  if (card == s.work.cards.end() ||
      s.work.boards.at(card->second.board_id).workspace_id != m.workspace_id) {
    return invalid("body.card_id: unknown card " + jsonQuote(m.card_id));
  }
  const auto& repos = s.work.boards.at(card->second.board_id).repos;
  // The repository must be one of those on the card's own board; one that belongs to another board
  // of the workspace is refused.
  if (std::ranges::none_of(repos, [&](const GitRepo& g) { return g.id == m.repo_id; })) {
    return invalid("body.repo_id: the card's board has no repository " + jsonQuote(m.repo_id));
  }
  if (m.pr_url.empty() || m.pr_branch.empty()) {
    return invalid("body: pr_url and pr_branch may not be empty");
  }
  for (const MergeEntry& queued : s.merge_queue) {
    // Only an entry still in status "queued" counts as the same request. Once its status is
    // something else, queuing the same card and pull request makes a new entry. A repeat answers
    // 200 with the stored entry, even if the branch or repository sent differs, and a new entry
    // answers 201.
    if (queued.card_id == m.card_id && queued.pr_url == m.pr_url && queued.status == "queued") {
      return jsonReply(200, mergeEntryJson(queued));
    }
  }
  m.id = s.newId("merge");
  m.enqueued_at = nowTimestamp();
  changed.add("merge_queue.enqueued", {{"card_id", m.card_id}, {"pr_url", m.pr_url}});
  // m is moved into the queue, so the event is built before this line and the reply reads the
  // queue's last entry.
  s.merge_queue.push_back(std::move(m));
  return jsonReply(201, mergeEntryJson(s.merge_queue.back()));
}

}  // namespace

void addExecutionRoutes(Router& api, Store& store) {
  api.add("POST", kExecutions, changing(store, startExecution));
  api.add("PATCH", std::string(kExecutions) + "/{exec}", changing(store, updateExecution));
  api.add("POST", std::string(kExecutions) + "/{exec}/warnings", changing(store, postWarning));
  api.add("GET", "/api/agents/me/budget-status", reading(store, budgetStatus));
  api.add("POST", "/api/workspaces/{ws}/merge-queue/enqueue", changing(store, enqueue));
}

}  // namespace harbinet::sandbox
