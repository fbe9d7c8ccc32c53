// A board's loop: configuration, readiness, status, history, and the state write that
// switches it on or off.
#include <algorithm>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Shows a board's loop and lets a caller switch it on or off. The configuration, the status and
// the state write go through loopOf and so need a loop to exist, while readiness and history also
// answer for a board without one. The write builds a complete new BoardLoop from the stored one,
// checks the body, and puts it in place in one assignment. It does not create a loop where there
// is none.
constexpr const char* kLoop = "/api/workspaces/{ws}/boards/{board}/loop";

std::string at(std::string_view suffix) { return std::string(kLoop) + std::string(suffix); }

// The board's loop, or the application's 404 for a board that has none.
std::expected<const BoardLoop*, Reply> loopOf(const Board& board) {
  // The pointer handed back leads into the board itself, so it is good only as long as that
  // board's loop stays in place.
  if (!board.loop) {
    return std::unexpected(errorReply(404, "board " + jsonQuote(board.id) + " has no loop config",
                                      "board_loop_not_configured"));
  }
  return &*board.loop;
}

Reply getConfig(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto loop = loopOf(*scope->board);
  if (!loop) return loop.error();
  return jsonReply(200, loopConfigJson(**loop));
}

Reply getReadiness(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  return jsonReply(200, loopReadinessJson(s, scope->board->id));
}

Reply getStatus(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto loop = loopOf(*scope->board);
  if (!loop) return loop.error();
  return jsonReply(200, loopStatusJson(s, scope->board->id, **loop));
}

Reply getHistory(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  // Stands in for the loop of a board that has none, so the history is built from default values
  // and the route does not answer 404. It is a named local because the reference below may be
  // bound to it.
  const BoardLoop none;
  const BoardLoop& loop = scope->board->loop ? *scope->board->loop : none;
  return jsonReply(200, loopHistoryJson(s, scope->board->id, loop));
}

// A loop marked legacy_state_write refuses the structured members, as a platform that
// predates them does.
Reply setState(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto loop = loopOf(*scope->board);
  if (!loop) return loop.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  if ((*loop)->legacy_state_write) {
    // Mere presence is enough to refuse, even with a null value. The first of the three found, in
    // this order, is the one named in the reply.
    for (const char* extra : {"reason_code", "reason_params", "diagnostic"}) {
      if (body->contains(extra)) {
        return invalid(std::string("body.") + extra + ": extra fields not permitted");
      }
    }
  }
  BoardLoop next = **loop;
  bool enabled = false;
  std::string reason;
  FieldReader r(*body, "body");
  const bool hasEnabled = r.read("enabled", enabled);
  r.read("reason", reason);
  // The copy still holds the explanation of the previous write. Clearing it first means that
  // members left out of this body end up empty: a loop switched off with a reason_code and then on
  // without one does not keep the old code.
  next.reason_code.clear();
  next.reason_params = nullptr;
  next.diagnostic.clear();
  r.read("reason_code", next.reason_code);
  if (const json* params = r.object("reason_params")) next.reason_params = *params;
  r.read("diagnostic", next.diagnostic);
  if (auto bad = problem(r)) return *bad;
  // The flag starts as false, so without this check a body that forgot it would switch the loop
  // off.
  if (!hasEnabled) return invalid("body.enabled: required");
  next.enabled = enabled;
  // Switching on drops the reason, even if the body gave one. Switching off without a reason
  // stores an empty string, which is not the same as no reason.
  next.disabled_reason = enabled ? std::nullopt : std::optional<std::string>(reason);
  // Counts each accepted write, also one that leaves enabled as it was: at version 4, switching on
  // a loop that is already on gives version 5.
  ++next.version;
  next.updated_at = nowTimestamp();
  Board& board = s.work.boards.at(scope->board->id);
  board.loop = std::move(next);
  // The event reports the reason as sent, so it can show one that an enabled loop did not store.
  changed.add("board_loop.state_changed", {{"board_id", board.id},
                                           {"enabled", enabled},
                                           {"reason", reason},
                                           {"reason_code", board.loop->reason_code}});
  return jsonReply(200, loopConfigJson(*board.loop));
}

}  // namespace

void addLoopRoutes(Router& api, Store& store) {
  api.add("GET", kLoop, reading(store, getConfig));
  api.add("GET", at("/readiness"), reading(store, getReadiness));
  api.add("GET", at("/status"), reading(store, getStatus));
  api.add("GET", at("/history"), reading(store, getHistory));
  api.add("PATCH", at("/state"), changing(store, setState));
}

}  // namespace harbinet::sandbox
