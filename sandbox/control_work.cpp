// Control-surface routes that act as the platform's humans and clock would: create and
// decide approvals, set a board's loop configuration, let reservations lapse.
#include "sandbox/control_work.h"

#include <map>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/seed_readers.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// The body as an object; an empty body is an empty object.
std::expected<json, Reply> controlBody(const Call& call) {
  // Just a body of zero length stands for {}. One made of blanks goes to the parser as it is and
  // is refused as malformed.
  json out = json::parse(call.req.body.empty() ? "{}" : call.req.body, nullptr, false);
  if (out.is_discarded()) return std::unexpected(errorReply(400, "malformed JSON body"));
  if (!out.is_object()) {
    return std::unexpected(errorReply(400, "body: expected an object, got " + jsonKind(out)));
  }
  return out;
}

// Adds an approval given in seed form. The id may be left out; a given one must be new.
Reply createApproval(State& s, Changes& changed, const Call& call) {
  auto body = controlBody(call);
  if (!body) return body.error();
  auto approval = readApproval(*body, "approval", s, nowTimestamp());
  if (!approval) return errorReply(400, approval.error().message());
  if (approval->id.empty()) approval->id = s.newId("approval");
  // Checked after the id is filled in, so given and generated ids pass through the same test.
  if (s.approval(approval->id)) {
    return errorReply(409, "approval " + jsonQuote(approval->id) + " already exists");
  }
  // The event has to be recorded before the push, which moves the approval away and would leave
  // its id and status unspecified.
  changed.add("approval.created", {{"approval_id", approval->id}, {"status", approval->status}});
  s.approvals.push_back(std::move(*approval));
  return jsonReply(201, approvalStateJson(s.approvals.back()));
}

// approve, reject or expire: a pending approval takes the decision once.
Reply decideApproval(State& s, Changes& changed, const Call& call) {
  // Maps the last word of the path to the status it sets: .../approve stores "approved". The route
  // accepts any word there, so a word not in this map is answered with a 404 below.
  static const std::map<std::string, std::string, std::less<>> kDecisions = {
      {"approve", "approved"}, {"reject", "rejected"}, {"expire", "expired"}};
  auto decision = kDecisions.find(call.param("decision"));
  if (decision == kDecisions.end()) {
    return errorReply(
        404, "decide with approve, reject or expire, not " + jsonQuote(call.param("decision")));
  }
  auto body = controlBody(call);
  if (!body) return body.error();
  // Stays unset when the body has no reason, and the approval's decision_reason is then
  // overwritten with nothing.
  std::optional<std::string> reason;
  FieldReader r(*body, "body");
  r.read("reason", reason);
  if (auto st = r.finish(); !st) return errorReply(400, st.error().message());
  Approval* a = s.approval(call.param("id"));
  if (a == nullptr)
    return errorReply(404, "approval " + jsonQuote(call.param("id")) + " not found");
  // A decided approval keeps its first status and reason; a later decision gets a 409 that names
  // the status it already has.
  if (approvalDecided(a->status)) {
    return errorReply(409, "approval " + jsonQuote(a->id) + " is already " + a->status);
  }
  a->status = decision->second;
  a->decision_reason = reason;
  changed.add("approval.decided", {{"approval_id", a->id}, {"status", a->status}});
  return jsonReply(200, approvalStateJson(*a));
}

// Replaces a board's loop configuration; null removes it.
Reply setLoop(State& s, Changes& changed, const Call& call) {
  auto board = s.work.boards.find(call.param("board"));
  if (board == s.work.boards.end()) {
    return errorReply(404, "board " + jsonQuote(call.param("board")) + " not found");
  }
  // Parsed here rather than through controlBody, which refuses null and turns an empty body into
  // {}. Here null is a valid request, and an empty body is a 400, so removing a loop takes a
  // literal null.
  json body = json::parse(call.req.body, nullptr, false);
  if (body.is_discarded()) return errorReply(400, "malformed JSON body");
  if (body.is_null()) {
    board->second.loop.reset();
  } else {
    // Starts from a fresh loop, not the stored one: a setting the body leaves out falls back to
    // its default instead of keeping its old value. The board is assigned after finish() passes,
    // so a refused body leaves the old loop in place.
    BoardLoop loop;
    loop.updated_at = nowTimestamp();
    FieldReader r(body, "loop");
    readLoopSettings(r, loop);
    if (auto st = r.finish(); !st) return errorReply(400, st.error().message());
    board->second.loop = std::move(loop);
  }
  // A removed loop is reported as enabled false, the same as one that is present but switched off.
  // EventStream::eventOf renames this event to board.loop_updated.
  const bool enabled = board->second.loop && board->second.loop->enabled;
  changed.add("board_loop.configured", {{"board_id", board->first}, {"enabled", enabled}});
  return jsonReply(200, board->second.loop ? loopStateJson(*board->second.loop) : json(nullptr));
}

// Replaces a workspace's configuration and/or its prompt templates, as an operator editing
// them on the platform would; members the body leaves out stay as they are.
Reply setWorkspace(State& s, Changes& changed, const Call& call) {
  auto body = controlBody(call);
  if (!body) return body.error();
  Workspace* ws = nullptr;
  for (Workspace& w : s.work.workspaces) {
    if (w.slug == call.param("slug")) ws = &w;
  }
  if (ws == nullptr) {
    return errorReply(404, "workspace " + jsonQuote(call.param("slug")) + " not found");
  }
  // Every member is checked before the first write, so a good workspace_config next to a bad
  // prompt_configs changes neither. An empty body passes: nothing is replaced, yet config.updated
  // is still recorded.
  for (const auto& [key, value] : body->items()) {
    if (key == "workspace_config" && !value.is_object()) {
      return errorReply(400, "body.workspace_config: expected an object, got " + jsonKind(value));
    }
    if (key == "prompt_configs" && !value.is_array()) {
      return errorReply(400, "body.prompt_configs: expected an array, got " + jsonKind(value));
    }
    if (key != "workspace_config" && key != "prompt_configs") {
      return errorReply(400, "body." + key + ": unknown member");
    }
  }
  // Each member is replaced whole, not merged: sending {"a": 1} over a stored {"b": 2} leaves
  // {"a": 1}.
  if (body->contains("workspace_config")) ws->workspace_config = (*body)["workspace_config"];
  if (body->contains("prompt_configs")) ws->prompt_configs = (*body)["prompt_configs"];
  changed.add("config.updated", {{"workspace_id", ws->id}});
  return jsonReply(200, json{{"workspace_config", ws->workspace_config},
                             {"prompt_configs", ws->prompt_configs}});
}

Reply dropReservations(State& s, Changes& changed, const Call&) {
  // Counted before the clear, since the size is 0 afterwards. Clearing an empty list is no error:
  // it answers 0 and still records the event.
  const size_t n = s.reservations.size();
  s.reservations.clear();
  changed.add("reservations.cleared", {{"count", n}});
  return jsonReply(200, json{{"cleared", n}});
}

}  // namespace

// The handlers above take the state and its change list directly; changing() adapts them to the
// store, so none of them calls store.change itself.
void addWorkControlRoutes(Router& control, Store& store) {
  control.add("POST", "/_sandbox/approvals", changing(store, createApproval));
  control.add("POST", "/_sandbox/approvals/{id}/{decision}", changing(store, decideApproval));
  control.add("PUT", "/_sandbox/boards/{board}/loop", changing(store, setLoop));
  control.add("DELETE", "/_sandbox/reservations", changing(store, dropReservations));
  control.add("PUT", "/_sandbox/workspaces/{slug}", changing(store, setWorkspace));
}

}  // namespace harbinet::sandbox
