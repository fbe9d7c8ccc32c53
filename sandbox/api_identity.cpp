// Identity, configuration and heartbeat routes.
#include "sandbox/api_identity.h"

#include "sandbox/auth.h"
#include "sandbox/health_report.h"
#include "sandbox/platform_config.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Tells a caller who it is and how it is configured, and takes in agents' heartbeats. Unlike
// handlers that are handed the state, these get the Store and choose themselves when to enter it:
// the reads do all their work in one store.read, while the heartbeat authenticates in a read,
// decodes its body outside, and writes in a store.change. Apart from the user lookup, the routes
// need an agent behind the key and answer 404 without one.
Reply noAgent() { return errorReply(404, "no agent is behind this API key"); }

// Works for any authenticated caller, with or without an agent, since it looks only at the user.
Reply getMe(Store& store, const Call& call) {
  return store.read([&](const State& s) {
    auto caller = authenticate(call.req, s.identity);
    if (!caller) return caller.error();
    auto it = s.identity.users.find(caller->user_id);
    if (it == s.identity.users.end()) return errorReply(404, "user not found");
    return jsonReply(200, userJson(it->second));
  });
}

Reply getAgent(Store& store, const Call& call) {
  return store.read([&](const State& s) {
    auto caller = authenticate(call.req, s.identity);
    if (!caller) return caller.error();
    if (!caller->agent_id) return noAgent();
    return jsonReply(200, agentConfigJson(s.identity.agents.at(*caller->agent_id)));
  });
}

Reply getConfig(Store& store, const Call& call) {
  // A missing parameter gives an empty slug, which is passed on for resolveWorkspace to settle.
  std::string slug = call.req.get_param_value("workspace_slug");
  return store.read([&](const State& s) {
    auto caller = authenticate(call.req, s.identity);
    if (!caller) return caller.error();
    if (!caller->agent_id) return noAgent();
    const Agent& agent = s.identity.agents.at(*caller->agent_id);
    auto ws = resolveWorkspace(s.work, agent, slug);
    if (!ws) return ws.error();
    return jsonReply(200, platformConfigJson(agent, *ws));
  });
}

// True for an empty body as well as for one of whitespace alone; the heartbeat treats both as
// carrying no report.
bool blank(const std::string& body) {
  return body.find_first_not_of(" \t\r\n") == std::string::npos;
}

// A platform older than the "idle_waiting" loop state rejects it as an unknown value.
std::optional<Reply> refusedLoopState(const State& s, const std::optional<json>& report) {
  // Reading members with value() needs a JSON object, so this relies on checkHealthReport having
  // accepted the report. No report, another loop state, an unknown board, or a board whose loop is
  // not marked legacy_loop_states all let the heartbeat through.
  if (!report || report->value("loop_state", "") != "idle_waiting") return std::nullopt;
  auto board = s.work.boards.find(report->value("loop_board_id", ""));
  if (board == s.work.boards.end() || !board->second.loop ||
      !board->second.loop->legacy_loop_states) {
    return std::nullopt;
  }
  return errorReply(422, "health report: loop_state: unknown value \"idle_waiting\"");
}

Reply heartbeat(Store& store, const Call& call) {
  auto caller = store.read([&](const State& s) { return authenticate(call.req, s.identity); });
  if (!caller) return caller.error();
  if (!caller->agent_id) return noAgent();
  // Decoded without the lock: the body may be large.
  std::optional<json> report;
  if (!blank(call.req.body)) {
    // With exceptions off, a syntax error comes back as a discarded value and becomes a 400. A
    // body that parses but fails the report check is a 422.
    json body = json::parse(call.req.body, nullptr, /*allow_exceptions=*/false);
    if (body.is_discarded()) return errorReply(400, "malformed JSON body");
    if (auto problem = checkHealthReport(body)) return errorReply(422, *problem);
    report = std::move(body);
  }
  return store.change([&](State& s, Changes& changed) {
    // Looked up again because the state may have changed between the read above and this change.
    auto it = s.identity.agents.find(*caller->agent_id);
    if (it == s.identity.agents.end()) return noAgent();
    // Tested before the agent is touched, so a refused heartbeat does not count and does not renew
    // last_seen_at.
    if (auto refused = refusedLoopState(s, report)) return *refused;
    Agent& agent = it->second;
    agent.last_seen_at = nowTimestamp();
    ++agent.heartbeat_count;
    // A heartbeat without a body keeps the last report in place.
    if (report) agent.last_health_report = std::move(*report);
    changed.add("agent.heartbeat", {{"agent_id", agent.id}});
    return jsonReply(200, agentConfigJson(agent));
  });
}

}  // namespace

// The lambdas hold the store by reference, so it must outlive the router.
void addIdentityRoutes(Router& api, Store& store) {
  api.add("GET", "/api/me", [&store](const Call& c) { return getMe(store, c); });
  api.add("GET", "/api/agents/me", [&store](const Call& c) { return getAgent(store, c); });
  api.add("GET", "/api/agents/me/config", [&store](const Call& c) { return getConfig(store, c); });
  api.add("POST", "/api/agents/me/heartbeat",
          [&store](const Call& c) { return heartbeat(store, c); });
}

}  // namespace harbinet::sandbox
