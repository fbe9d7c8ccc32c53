// Scope resolution and the application's error answers.
#include "sandbox/access.h"

#include <algorithm>

namespace harbinet::sandbox {

using nlohmann::json;

// Quotes are part of the result and inner ones are escaped: a"b becomes "a\"b".
std::string jsonQuote(std::string_view s) { return json(s).dump(); }

// For kind "card" and id "c1" the message reads: card "c1" not found.
Reply notFound(std::string_view kind, std::string_view id) {
  return errorReply(404, std::string(kind) + " " + jsonQuote(id) + " not found",
                    std::string(kind) + "_not_found");
}

Reply invalid(std::string_view detail) { return errorReply(422, detail, "validation_error"); }

// Works from the outside in, since the board check needs the workspace found before it. A board of
// another workspace gets the same 404 as one that does not exist.
std::expected<Scope, Reply> resolve(const State& s, const Call& call) {
  auto caller = authenticate(call.req, s.identity);
  if (!caller) return std::unexpected(caller.error());
  Scope scope{.caller = *caller};
  if (auto ws = call.params.find("ws"); ws != call.params.end()) {
    scope.ws = s.work.workspaceBySlug(ws->second);
    if (scope.ws == nullptr) return std::unexpected(notFound("workspace", ws->second));
    // Only agents are restricted, and an empty list allows every workspace. The at() throws on an
    // unknown id, so authenticate must return the id of a stored agent.
    if (caller->agent_id) {
      const auto& allowed = s.identity.agents.at(*caller->agent_id).allowed_workspaces;
      if (!allowed.empty() && std::ranges::find(allowed, ws->second) == allowed.end()) {
        return std::unexpected(errorReply(
            403, "agent is not allowed in workspace " + jsonQuote(ws->second), "forbidden"));
      }
    }
  }
  if (auto board = call.params.find("board"); board != call.params.end()) {
    auto it = s.work.boards.find(board->second);
    if (it == s.work.boards.end() || (scope.ws && it->second.workspace_id != scope.ws->id)) {
      return std::unexpected(notFound("board", board->second));
    }
    scope.board = &it->second;
  }
  if (auto card = call.params.find("card"); card != call.params.end()) {
    auto it = s.work.cards.find(card->second);
    if (it == s.work.cards.end() || (scope.board && it->second.board_id != scope.board->id)) {
      return std::unexpected(notFound("card", card->second));
    }
    // Kept as an id because the scope's pointers are const: a handler that changes the card looks
    // it up in its own mutable State.
    scope.card_id = card->second;
  }
  return scope;
}

std::expected<const Agent*, Reply> callerAgent(const State& s, const Scope& scope) {
  if (!scope.caller.agent_id) {
    return std::unexpected(errorReply(404, "no agent is behind this API key", "agent_not_found"));
  }
  return &s.identity.agents.at(*scope.caller.agent_id);
}

std::expected<json, Reply> objectBody(const Call& call) {
  // Without exceptions a parse failure comes back as a discarded value. It has to be tested before
  // is_object, which is false for it too and would turn the 400 into a 422. An empty body also
  // counts as malformed.
  json body = json::parse(call.req.body, nullptr, /*allow_exceptions=*/false);
  if (body.is_discarded()) return std::unexpected(errorReply(400, "malformed JSON body"));
  if (!body.is_object()) {
    return std::unexpected(invalid("body: expected an object, got " + jsonKind(body)));
  }
  return body;
}

std::optional<Reply> problem(const FieldReader& r) {
  // Call this after the last read, since finish can only tell unknown members once the known ones
  // have been read.
  if (auto st = r.finish(); !st) return invalid(st.error().message());
  return std::nullopt;
}

}  // namespace harbinet::sandbox
