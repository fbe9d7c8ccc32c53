// Executions (one record per unit of agent work, with its status, prompt, cost and
// warnings), the merge queue, prompt configurations, the agent's budget and the next
// assignment.
#include <utility>

#include "keldra/client.h"
#include "telemetry/logger.h"

namespace harbinet::keldra {

using base::json::Value;

namespace {

// Shared by the PATCH calls through patchExecution, and extended with "/warnings" by
// PostExecutionWarning, so a change here moves all of them.
constexpr std::string_view kExecution = "/api/agents/{}/executions/{}";

}  // namespace

// Creates the execution and returns the id from the platform's answer, which the later update
// calls take as their execution argument. The workspace, action and input summary are sent even
// when empty; the agent goes into the path and not the body.
base::Result<std::string> Client::LogExecutionStartWithLLM(const base::Context& ctx,
                                                           const ExecutionStart& s) const {
  auto u = url("LogExecutionStartWithLLM", "/api/agents/{}/executions", {agentID(s.agent_id)});
  if (!u) return base::fail(u.error());
  Value body{{"workspace_slug", s.workspace_slug},
             {"action", s.action},
             {"input_summary", s.input_summary}};
  // Pointers to the fields of s avoid copying the strings, and s outlives the table. A new
  // optional text field needs only another row here.
  const std::pair<const char*, const std::string*> optional[] = {
      {"board_id", &s.board_id},       {"card_id", &s.card_id}, {"role", &s.role},
      {"prompt_slug", &s.prompt_slug}, {"model", &s.model},     {"provider", &s.provider}};
  for (const auto& [key, value] : optional) {
    // An empty string means "not given", so the key is left out instead of being sent as "".
    if (!value->empty()) body[key] = *value;
  }
  Execution started;
  if (auto st = jsonRequestDecode(ctx, "POST", std::move(*u), body, started); !st) {
    return base::fail(st.error());
  }
  return started.id;
}

// Takes start by value so that clearing the three fields changes only this copy and not the
// caller's record. Empty fields are then omitted by LogExecutionStartWithLLM, which is also the
// operation name that a refused agent id is reported under.
base::Result<std::string> Client::LogExecutionStart(const base::Context& ctx,
                                                    ExecutionStart start) const {
  start.prompt_slug.clear();
  start.model.clear();
  start.provider.clear();
  return LogExecutionStartWithLLM(ctx, start);
}

namespace {

// The PATCH of an execution with the given body.
base::Status patchExecution(const Client& c, const base::Context& ctx, std::string_view op,
                            std::string_view agent, std::string_view execution, const Value& body) {
  // The caller's op is passed on so that a refused agent or execution id is reported under the
  // public method's name and not this helper's.
  auto u = c.url(op, kExecution, {agentID(agent), executionID(execution)});
  if (!u) return base::fail(u.error());
  return c.jsonRequest(ctx, "PATCH", std::move(*u), body);
}

}  // namespace

base::Status Client::LogExecutionUpdate(const base::Context& ctx, std::string_view agent,
                                        std::string_view execution, std::string_view status,
                                        std::string_view outputSummary) const {
  // Both keys are sent on each call, so an empty outputSummary goes out as "" and is not left out.
  return patchExecution(*this, ctx, "LogExecutionUpdate", agent, execution,
                        Value{{"status", status}, {"output_summary", outputSummary}});
}

base::Status Client::LogExecutionUpdateWithMetrics(const base::Context& ctx, std::string_view agent,
                                                   std::string_view execution,
                                                   std::string_view status,
                                                   std::string_view outputSummary,
                                                   int64_t tokensUsed, double costUSD,
                                                   double durationSeconds) const {
  Value body{{"status", status}, {"output_summary", outputSummary}};
  // Only positive figures are sent; zero or less counts as "not measured". With 1200 tokens, cost
  // 0 and 3.5 seconds, the body carries tokens_used and duration_seconds but no cost_usd.
  if (tokensUsed > 0) body["tokens_used"] = tokensUsed;
  if (costUSD > 0) body["cost_usd"] = costUSD;
  if (durationSeconds > 0) body["duration_seconds"] = durationSeconds;
  return patchExecution(*this, ctx, "LogExecutionUpdateWithMetrics", agent, execution, body);
}

base::Status Client::LogExecutionUpdateWithShipWarnings(
    const base::Context& ctx, std::string_view agent, std::string_view execution,
    std::string_view status, std::string_view outputSummary,
    const std::vector<std::string>& shipWarnings) const {
  Value body{{"status", status}, {"output_summary", outputSummary}};
  // Without warnings the key is absent, not an empty list, so this call cannot be used to send an
  // explicit [].
  if (!shipWarnings.empty()) body["ship_warnings"] = shipWarnings;
  return patchExecution(*this, ctx, "LogExecutionUpdateWithShipWarnings", agent, execution, body);
}

base::Status Client::UpdateExecutionPrompt(const base::Context& ctx, std::string_view agent,
                                           std::string_view execution,
                                           std::string_view prompt) const {
  // Sends the prompt alone, with no status key, so it can be called at any point between the start
  // and the final update.
  return patchExecution(*this, ctx, "UpdateExecutionPrompt", agent, execution,
                        Value{{"input_prompt", prompt}});
}

base::Status Client::UpdateExecutionCost(const base::Context& ctx, std::string_view agent,
                                         std::string_view execution, int64_t tokensUsed,
                                         double costUSD) const {
  // Starts as an explicit empty object because, unlike the other updates, there may be no member
  // to put in it.
  Value body = Value::object();
  if (tokensUsed > 0) body["tokens_used"] = tokensUsed;
  if (costUSD > 0) body["cost_usd"] = costUSD;
  // With no positive figure there is nothing to report, so the call succeeds without a request.
  // This comes before the URL is built, so the identifiers are not checked in that case.
  if (body.empty()) return {};
  return patchExecution(*this, ctx, "UpdateExecutionCost", agent, execution, body);
}

// The status is fixed here, and the text goes under error_message, not the output_summary that the
// other status updates use.
base::Status Client::FailExecution(const base::Context& ctx, std::string_view agent,
                                   std::string_view execution,
                                   std::string_view errorMessage) const {
  return patchExecution(*this, ctx, "FailExecution", agent, execution,
                        Value{{"status", "failed"}, {"error_message", errorMessage}});
}

base::Status Client::PostExecutionWarning(const base::Context& ctx, std::string_view agent,
                                          std::string_view execution, std::string_view kind,
                                          std::string_view message, std::string_view card) const {
  // Goes through url directly, since patchExecution is tied to PATCH on the bare execution path.
  // The std::string is needed because a string_view cannot be joined with + here.
  auto u = url("PostExecutionWarning", std::string(kExecution) + "/warnings",
               {agentID(agent), executionID(execution)});
  if (!u) return base::fail(u.error());
  Value body{{"kind", kind}, {"message", message}};
  // The card is optional context for the warning and travels in the body, so it is not subject to
  // the path identifier check.
  if (!card.empty()) body["card_id"] = card;
  return jsonRequest(ctx, "POST", std::move(*u), body);
}

// Only the workspace is part of the path. Card, repo, PR address and branch go in the body and are
// sent even when empty; the integration branch is the one that is left out when empty.
base::Status Client::EnqueueForMerge(const base::Context& ctx, std::string_view ws,
                                     std::string_view card, std::string_view repo,
                                     std::string_view prURL, std::string_view prBranch,
                                     std::string_view integrationBranch) const {
  auto u = url("EnqueueForMerge", "/api/workspaces/{}/merge-queue/enqueue", {wsSlug(ws)});
  if (!u) return base::fail(u.error());
  Value body{{"card_id", card}, {"repo_id", repo}, {"pr_url", prURL}, {"pr_branch", prBranch}};
  if (!integrationBranch.empty()) body["integration_branch"] = integrationBranch;
  return jsonRequest(ctx, "POST", std::move(*u), body);
}

base::Result<std::vector<PromptConfig>> Client::GetPromptConfigs(const base::Context& ctx,
                                                                 std::string_view ws,
                                                                 std::string_view teamRole) const {
  Query q;
  // Without a role the query stays empty and the URL gets no "?" at all. A role of "qa lead" gives
  // "?team_role=qa+lead".
  if (!teamRole.empty()) q.add("team_role", teamRole);
  auto u = url("GetPromptConfigs", "/api/workspaces/{}/prompt-configs", {wsSlug(ws)}, q);
  if (!u) return base::fail(u.error());
  return jsonGet<std::vector<PromptConfig>>(ctx, *this, std::move(*u));
}

base::Result<BudgetStatus> Client::GetBudgetStatus(const base::Context& ctx) const {
  // Refused before any request, since the path's "me" names no agent and relies on the client
  // being linked to one. With no identifier to check, the URL is simply joined to the base.
  if (!agent()) return base::fail("no agent linked");
  return jsonGet<BudgetStatus>(ctx, *this, baseURL_ + "/api/agents/me/budget-status");
}

// Has three outcomes a caller must tell apart: an error, a success holding nullopt when there is
// no work, and a success holding the assignment. Testing only the outer result is not enough
// before reading the card.
base::Result<std::optional<NextAssignmentResponse>> Client::NextAssignment(
    const base::Context& ctx, std::string_view ws, std::string_view agent,
    const NextAssignmentRequest& request) const {
  using Answer = std::optional<NextAssignmentResponse>;
  auto u = url("NextAssignment", "/api/workspaces/{}/agents/{}/next-assignment",
               {wsSlug(ws), agentID(agent)});
  if (!u) return base::fail(u.error());
  // Uses roundTrip and not jsonRequestDecode because the status has to be looked at before the
  // body is decoded.
  auto res = roundTrip(ctx, "POST", std::move(*u), base::json::encode(request));
  if (!res) return base::fail(res.error());
  // Must come before the decode: a 204 answer has no body, so decoding it would turn "nothing to
  // do" into an error.
  if (res->status == 204) return Answer();
  if (auto st = checkStatus(*res); !st) return base::fail(st.error());
  auto next = base::json::decode<NextAssignmentResponse>(res->body);
  if (!next) return base::fail(base::wrap("unmarshaling next-assignment response", next.error()));
  // Affects only the log line; an answer without a card id is still returned, as a filled
  // optional.
  if (!next->card.id.empty()) {
    log::info("next-assignment reserved", {{"card_id", next->card.id},
                                           {"title", next->card.title},
                                           {"priority", next->card.priority},
                                           {"column", next->column.column_type},
                                           {"role", next->role},
                                           {"stage_action", next->stage_action},
                                           {"model", next->llm.model}});
  }
  // The move comes last because the log call above still reads from next.
  return Answer(std::move(*next));
}

}  // namespace harbinet::keldra
