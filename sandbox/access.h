// What every platform route of a workspace does first: authenticate the caller, find the
// workspace, board and card its path names, and read its body; and the error answers the
// platform's application gives.
//
//   return store.change([&](State& s, Changes& changed) -> Reply {
//     auto scope = resolve(s, call);          // {ws}, {board}, {card} of the route
//     if (!scope) return scope.error();       // 401, 403 or 404
//     Card& card = s.work.cards.at(scope->card_id);
//     ...
//   });
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sandbox/auth.h"
#include "sandbox/json_reader.h"
#include "sandbox/reply.h"
#include "sandbox/router.h"
#include "sandbox/state.h"

namespace harbinet::sandbox {

struct Scope {
  Caller caller;
  const Workspace* ws = nullptr;  // when the route has {ws}
  const Board* board = nullptr;   // when the route has {board}
  std::string card_id;            // when the route has {card}
};

// Authenticates the call, then resolves the path's {ws} (404 when unknown, 403 when the
// agent's allowed_workspaces leave it out), {board} (404 unless in that workspace) and
// {card} (404 unless on that board). Pointers are valid while the store's lock is held.
std::expected<Scope, Reply> resolve(const State& s, const Call& call);

// The caller's agent, or the 404 a plain user key gets on an agent's route.
std::expected<const Agent*, Reply> callerAgent(const State& s, const Scope& scope);

// 404 for a record of the given kind ("card") that does not exist, with the error code
// "<kind>_not_found".
Reply notFound(std::string_view kind, std::string_view id);
// 422 with the text.
Reply invalid(std::string_view detail);

// The body as a JSON object: 400 when it is not JSON, 422 when it is not an object.
std::expected<nlohmann::json, Reply> objectBody(const Call& call);
// A reader's first problem (a wrong type, an unknown member) as a 422.
std::optional<Reply> problem(const FieldReader& r);

// A JSON-quoted text for messages.
std::string jsonQuote(std::string_view s);

}  // namespace harbinet::sandbox
