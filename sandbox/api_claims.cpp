// Claims and participants. A claim makes the agent the card's holder ("hero"): another
// agent's claim of a held or reserved card is a conflict, the holder's own claim changes
// nothing.
#include <algorithm>
#include <functional>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/card_rules.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Decides who holds a card and who takes part in it, all within the card's participants list and
// the reservations. A claim adds a participant with the role "hero" once neither another holder
// nor another agent's reservation stands in the way; other participants are added and removed
// through their own routes. The two removals share removeWhere and differ in what they match and
// in whether finding nobody is an error. Leaving by user or agent id also releases that agent's
// reservation, which has to happen before the participants are looked at.
constexpr const char* kCard = "/api/workspaces/{ws}/boards/{board}/cards/{card}";

std::string at(std::string_view suffix) { return std::string(kCard) + std::string(suffix); }

// The checks run from the request to the card: the agent must exist, must be the caller, must not
// meet another holder, and must not meet another agent's reservation. A held card is therefore
// reported as claimed even if it is reserved as well.
Reply claim(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  std::string agentId;
  FieldReader r(*body, "body");
  r.require("agent_id", agentId);
  if (auto bad = problem(r)) return *bad;
  auto agent = s.identity.agents.find(agentId);
  if (agent == s.identity.agents.end())
    return invalid("body.agent_id: unknown agent " + jsonQuote(agentId));
  // The caller's agent_id is optional, and an empty optional differs from any string, so a caller
  // with no agent behind it is refused here too.
  if (scope->caller.agent_id != agentId) {
    return errorReply(403, "an agent may only claim cards for itself", "forbidden");
  }
  Card& card = s.work.cards.at(scope->card_id);
  if (const CardParticipant* holder = holderOf(card)) {
    // With hero_by_user a claim is stored under the user alone, with an empty agent_id, so the
    // holder can be recognised only by user. After an agent of user u1 has claimed, a claim by any
    // agent of u1 counts as the holder's own and changes nothing.
    if (holder->agent_id == agentId ||
        (s.hero_by_user && holder->agent_id.empty() && holder->user_id == agent->second.user_id)) {
      return jsonReply(200, cardJson(card, s.work));
    }
    const std::string who = holder->agent_id.empty() ? holder->user_id : holder->agent_id;
    return errorReply(409,
                      "card " + jsonQuote(card.id) + " is already claimed by " + jsonQuote(who),
                      "card_already_claimed");
  }
  // A reservation for the claiming agent itself does not block the claim.
  if (const Reservation* held = s.reservation(card.id); held && held->agent_id != agentId) {
    return errorReply(
        409, "card " + jsonQuote(card.id) + " is reserved for agent " + jsonQuote(held->agent_id),
        "card_reserved");
  }
  card.participants.push_back({.user_id = agent->second.user_id,
                               .agent_id = s.hero_by_user ? std::string() : agentId,
                               .role = "hero",
                               .pipeline_role = ""});
  card.updated_at = nowTimestamp();
  changed.add("card.claimed", {{"card_id", card.id}, {"agent_id", agentId}});
  return jsonReply(200, cardJson(card, s.work));
}

// Adds a participant after checking that the ids it names are known. The agent_id may be left out,
// but when given it must belong to a known agent.
Reply addParticipant(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  CardParticipant p;
  FieldReader r(*body, "body");
  r.require("user_id", p.user_id);
  r.require("role", p.role);
  r.read("agent_id", p.agent_id);
  r.read("pipeline_role", p.pipeline_role);
  if (auto bad = problem(r)) return *bad;
  // An agent takes part under its own id as well as under its user's.
  if (!s.identity.users.contains(p.user_id) && !s.identity.agents.contains(p.user_id)) {
    return invalid("body.user_id: unknown user " + jsonQuote(p.user_id));
  }
  if (!p.agent_id.empty() && !s.identity.agents.contains(p.agent_id)) {
    return invalid("body.agent_id: unknown agent " + jsonQuote(p.agent_id));
  }
  if (p.role.empty()) return invalid("body.role: may not be empty");
  Card& card = s.work.cards.at(scope->card_id);
  // User, agent and role together identify a participant; pipeline_role is not compared. The same
  // three with a different pipeline_role are still a duplicate and get a 409, while the same user
  // in another role is a new entry.
  const bool present = std::ranges::any_of(card.participants, [&](const CardParticipant& q) {
    return q.user_id == p.user_id && q.agent_id == p.agent_id && q.role == p.role;
  });
  if (present) {
    return errorReply(
        409, "participant " + jsonQuote(p.user_id) + " already takes part as " + jsonQuote(p.role),
        "participant_exists");
  }
  // Recorded before p is moved into the list, since the event reads its fields.
  changed.add("card.participant_added",
              {{"card_id", card.id}, {"user_id", p.user_id}, {"role", p.role}});
  card.participants.push_back(std::move(p));
  card.updated_at = nowTimestamp();
  return jsonReply(201, cardJson(card, s.work));
}

// Removes the participants that match and answers how many went; when noneIsMissing,
// finding none is a 404.
Reply removeWhere(State& s, Changes& changed, const std::string& cardId, std::string_view what,
                  const std::function<bool(const CardParticipant&)>& match, bool noneIsMissing) {
  Card& card = s.work.cards.at(cardId);
  const size_t removed = std::erase_if(card.participants, match);
  if (removed == 0 && noneIsMissing) return notFound("participant", what);
  if (removed > 0) {
    card.updated_at = nowTimestamp();
    // Reached only when someone was removed, so a removal that matches nobody leaves neither an
    // event nor a new updated_at.
    changed.add("card.participants_removed",
                {{"card_id", card.id}, {"matching", what}, {"count", removed}});
  }
  return jsonReply(200, json{{"removed", removed}});
}

// Leaving a card also gives up the reservation next-assignment made on it for that agent
// (named by its own id or its user's), so that a runner that will not work a reserved card
// can hand it back at once instead of letting it sit until the reservation lapses.
bool dropReservation(State& s, Changes& changed, const std::string& cardId,
                     const std::string& who) {
  const Reservation* held = s.reservation(cardId);
  if (held == nullptr) return false;
  // The reservation stores only the agent's id, so the agent is looked up to compare its user as
  // well. If the agent is no longer known, its own id still matches.
  auto agent = s.identity.agents.find(held->agent_id);
  const bool owner =
      held->agent_id == who || (agent != s.identity.agents.end() && agent->second.user_id == who);
  if (!owner) return false;
  // The event is written first, because held may point at nothing once the entry is erased.
  changed.add("card.reservation_released", {{"card_id", cardId}, {"agent_id", held->agent_id}});
  s.reservations.erase(cardId);
  return true;
}

Reply removeParticipant(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const std::string user = call.param("user");
  // The result decides whether an empty match is an error. An agent that has a reservation but
  // never claimed gets 200 with removed 0; if it asks again, with neither left, it gets 404.
  const bool released = dropReservation(s, changed, scope->card_id, user);
  return removeWhere(
      s, changed, scope->card_id, user,
      [&](const CardParticipant& p) { return p.user_id == user || p.agent_id == user; }, !released);
}

Reply removeByPipelineRole(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const std::string role = call.param("role");
  // Having nobody in this pipeline role is a normal outcome here and answers 200 with removed 0.
  return removeWhere(
      s, changed, scope->card_id, role,
      [&](const CardParticipant& p) { return p.pipeline_role == role; }, false);
}

}  // namespace

void addClaimRoutes(Router& api, Store& store) {
  api.add("POST", at("/claim"), changing(store, claim));
  api.add("POST", at("/participants"), changing(store, addParticipant));
  api.add("DELETE", at("/participants/by-pipeline-role/{role}"),
          changing(store, removeByPipelineRole));
  api.add("DELETE", at("/participants/{user}"), changing(store, removeParticipant));
}

}  // namespace harbinet::sandbox
