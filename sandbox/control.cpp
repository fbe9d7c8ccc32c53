// Control-surface routes.
#include "sandbox/control.h"

#include "sandbox/control_work.h"
#include "sandbox/json_reader.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// The body of a control call as a JSON value, or the 400 reply.
std::expected<json, Reply> bodyJson(const Call& call) {
  // With exceptions off, a syntax error comes back as a discarded value. An empty body counts as
  // one, so a call with nothing in it gets the 400 too.
  json body = json::parse(call.req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::unexpected(errorReply(400, "malformed JSON body"));
  return body;
}

Reply index() {
  return jsonReply(
      200, json{{"routes",
                 {"GET /_sandbox/state", "GET /_sandbox/requests", "DELETE /_sandbox/requests",
                  "GET /_sandbox/faults", "POST /_sandbox/faults", "DELETE /_sandbox/faults",
                  "POST /_sandbox/agents/{id}", "POST /_sandbox/approvals",
                  "POST /_sandbox/approvals/{id}/approve|reject|expire",
                  "PUT /_sandbox/boards/{board}/loop", "DELETE /_sandbox/reservations",
                  "PUT /_sandbox/workspaces/{slug}"}}});
}

// Checks and applies a patch to a copy, so a refused patch changes nothing.
Reply patchAgent(Store& store, const Call& call) {
  auto patch = bodyJson(call);
  if (!patch) return patch.error();
  std::string id = call.param("id");
  // Lookup, checks and write share one change call. The error replies leave it before the stored
  // agent or the change list has been touched.
  return store.change([&](State& s, Changes& changed) {
    auto it = s.identity.agents.find(id);
    if (it == s.identity.agents.end())
      return errorReply(404, "agent " + json(id).dump() + " not found");
    Agent updated = it->second;
    FieldReader r(*patch, "patch");
    // Naming one of these members is refused even when the value equals the current one. The
    // failure is recorded on the reader and comes out at finish() below.
    for (const char* fixed : {"id", "api_key", "user_id"}) {
      if (r.child(fixed)) r.fail(r.at(fixed) + ": cannot be changed");
    }
    readAgentSettings(r, updated);
    if (auto st = r.finish(); !st) return errorReply(400, st.error().message());
    // This looks at the merged agent, not at the patch: a stored list that already names an
    // unknown workspace refuses the patch even when the patch leaves the list alone.
    for (const std::string& slug : updated.allowed_workspaces) {
      if (!s.work.workspaceBySlug(slug)) {
        return errorReply(400, "patch.allowed_workspaces: unknown workspace " + json(slug).dump());
      }
    }
    if (updated.board_id && !s.work.boards.contains(*updated.board_id)) {
      return errorReply(400, "patch.board_id: unknown board " + json(*updated.board_id).dump());
    }
    // A patch that names updated_at is not stamped with the current time, so a time the caller
    // fixes is not overwritten here.
    if (!patch->contains("updated_at")) updated.updated_at = nowTimestamp();
    it->second = std::move(updated);
    // The event takes the id from the path, because updated has just been moved from.
    changed.add("agent.updated", {{"agent_id", id}});
    return jsonReply(200, agentStateJson(it->second));
  });
}

// Faults are kept outside the store, so arming one records no change. The text of a refused fault
// goes to the caller as the 400.
Reply addFault(Faults& faults, const Call& call) {
  auto request = bodyJson(call);
  if (!request) return request.error();
  auto fault = faults.add(*request);
  if (!fault) return errorReply(400, fault.error().message());
  return jsonReply(201, faultJson(*fault));
}

}  // namespace

// The handlers keep references to the store, the log and the faults, so all three must outlive the
// router.
void addControlRoutes(Router& control, Store& store, RequestLog& log, Faults& faults) {
  control.add("GET", "/_sandbox", [](const Call&) { return index(); });
  control.add("GET", "/_sandbox/", [](const Call&) { return index(); });
  control.add("GET", "/_sandbox/state", [&store](const Call&) {
    return jsonReply(200, store.read([](const State& s) { return stateJson(s); }));
  });
  control.add("GET", "/_sandbox/requests",
              [&log](const Call&) { return jsonReply(200, log.entries()); });
  control.add("DELETE", "/_sandbox/requests", [&log](const Call&) {
    return jsonReply(200, json{{"cleared", log.clear()}});
  });
  control.add("GET", "/_sandbox/faults",
              [&faults](const Call&) { return jsonReply(200, faults.list()); });
  control.add("POST", "/_sandbox/faults", [&faults](const Call& c) { return addFault(faults, c); });
  control.add("DELETE", "/_sandbox/faults", [&faults](const Call&) {
    return jsonReply(200, json{{"cleared", faults.clear()}});
  });
  // Both methods lead to the same handler: POST merges into the existing agent just as PATCH does,
  // and an unknown id is a 404, not a creation.
  for (const char* method : {"POST", "PATCH"}) {
    control.add(method, "/_sandbox/agents/{id}",
                [&store](const Call& c) { return patchAgent(store, c); });
  }
  addWorkControlRoutes(control, store);
}

}  // namespace harbinet::sandbox
