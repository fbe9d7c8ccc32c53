// Cards: search, read, change, move, create, dependencies and the latest verdict.
#include <algorithm>
#include <functional>
#include <ranges>
#include <set>

#include "sandbox/access.h"
#include "sandbox/api_routes.h"
#include "sandbox/card_rules.h"
#include "sandbox/timestamp.h"

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Finds, reads and changes cards, and links them by dependencies that may not form a cycle. A
// handler resolves the call to a scope, and the writes then parse the body, check it fully, and
// only after that alter the card in s.work.cards, record an event and answer with the card as it
// now stands. Since the checks come first, a refused request leaves the stored card as it was.
// Moving a card also touches the reservations, which are keyed by card id.
constexpr const char* kCards = "/api/workspaces/{ws}/boards/{board}/cards";

std::string at(std::string_view suffix) { return std::string(kCards) + std::string(suffix); }

Reply cardReply(int status, const State& s, const Card& card) {
  return jsonReply(status, cardJson(card, s.work));
}

// Walks the board's cards in the order cardsOn gives them and keeps those the filter matches, so a
// limit cuts off the tail of that order.
Reply search(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto filter = SearchFilter::parse(call.req);
  if (!filter) return invalid(filter.error().message());
  json out = json::array();
  for (const Card* c : s.work.cardsOn(scope->board->id)) {
    // The limit counts matches, not cards looked at, and is tested before the next card is added:
    // with a limit of 2 the loop stops at the card after the second match, and a limit of 0 gives
    // an empty list.
    if (filter->limit && static_cast<int64_t>(out.size()) >= *filter->limit) break;
    if (filter->matches(*c, s.work)) out.push_back(cardJson(*c, s.work));
  }
  return jsonReply(200, out);
}

Reply getCard(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  return cardReply(200, s, s.work.cards.at(scope->card_id));
}

// The members a card change may carry; anything else is refused.
Reply patchCard(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  // The fields are read into a copy, so members missing from the body keep their stored values and
  // a body with one bad member changes nothing at all.
  Card next = s.work.cards.at(scope->card_id);
  FieldReader r(*body, "body");
  r.read("title", next.title);
  r.read("description", next.description);
  r.read("card_type", next.card_type);
  r.read("priority", next.priority);
  r.read("status", next.status);
  r.read("labels", next.labels);
  r.read("due_date", next.due_date);
  r.read("budget_usd_override", next.budget_usd_override);
  r.read("git_repo_slug", next.git_repo_slug);
  r.read("pr_url", next.pr_url);
  r.read("branch_name", next.branch_name);
  r.read("position", next.position);
  if (auto bad = problem(r)) return *bad;
  next.updated_at = nowTimestamp();
  Card& card = s.work.cards.at(scope->card_id);
  card = std::move(next);
  // The event carries the body as sent, so it shows the members the caller named and not the whole
  // card.
  changed.add("card.updated", {{"card_id", card.id}, {"fields", *body}});
  return cardReply(200, s, card);
}

// Both the column and the position must be given. The column has to belong to the card's own
// board, so a move cannot carry a card to another board.
Reply moveCard(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  std::string column;
  double position = 0;
  FieldReader r(*body, "body");
  r.require("column_id", column);
  const bool positioned = r.read("position", position);
  if (auto bad = problem(r)) return *bad;
  // A position of 0 is a valid value, so its absence is told by what read returned and not by the
  // number.
  if (!positioned) return invalid("body.position: required");
  if (s.work.column(scope->board->id, column) == nullptr) {
    return invalid("body.column_id: board " + jsonQuote(scope->board->id) + " has no column " +
                   jsonQuote(column));
  }
  Card& card = s.work.cards.at(scope->card_id);
  // Copied before column_id is overwritten, because both the reservation check and the event below
  // need the old column. A move within one column changes the position and leaves the reservation
  // alone.
  const std::string from = card.column_id;
  card.column_id = column;
  card.position = position;
  card.updated_at = nowTimestamp();
  // A reservation was for the card where it stood.
  if (from != column) s.reservations.erase(card.id);
  changed.add("card.moved", {{"card_id", card.id},
                             {"from_column_id", from},
                             {"column_id", column},
                             {"column_type", s.work.columnType(card)}});
  return cardReply(200, s, card);
}

Reply createCard(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  Card card;
  card.board_id = scope->board->id;
  FieldReader r(*body, "body");
  r.require("column_id", card.column_id);
  r.require("title", card.title);
  r.read("description", card.description);
  r.read("card_type", card.card_type);
  r.read("priority", card.priority);
  r.read("git_repo_slug", card.git_repo_slug);
  r.read("labels", card.labels);
  if (auto bad = problem(r)) return *bad;
  if (card.title.empty()) return invalid("body.title: may not be empty");
  if (s.work.column(card.board_id, card.column_id) == nullptr) {
    return invalid("body.column_id: board " + jsonQuote(card.board_id) + " has no column " +
                   jsonQuote(card.column_id));
  }
  // The new card goes to the end of its column, 1024 after the highest position there. An empty
  // column gives 1024, and one whose last card is at 2048 gives 3072. The gap leaves room to place
  // cards between two others.
  double last = 0;
  for (const Card& other : s.work.cards | std::views::values) {
    if (other.column_id == card.column_id) last = std::max(last, other.position);
  }
  card.position = last + 1024;
  card.id = s.newId("card");
  card.created_at = card.updated_at = nowTimestamp();
  // The card is moved into the map here, so the lines after it must read the new card through the
  // iterator.
  auto [it, added] = s.work.cards.emplace(card.id, std::move(card));
  changed.add("card.created", {{"card_id", it->first}, {"board_id", it->second.board_id}});
  return cardReply(201, s, it->second);
}

// Whether from reaches to by following dependencies.
bool reaches(const State& s, const std::string& from, const std::string& to) {
  // A card already visited is not walked again. This keeps cards that share dependencies from
  // being searched repeatedly, and ends the walk even if the stored links held a loop.
  std::set<std::string> seen;
  std::function<bool(const std::string&)> walk = [&](const std::string& id) {
    if (id == to) return true;
    if (!seen.insert(id).second) return false;
    auto it = s.work.cards.find(id);
    // A dependency on a card that is no longer stored is a dead end, not an error.
    if (it == s.work.cards.end()) return false;
    return std::ranges::any_of(it->second.depends_on, walk);
  };
  return walk(from);
}

Reply addDependency(State& s, Changes& changed, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  auto body = objectBody(call);
  if (!body) return body.error();
  std::string on;
  FieldReader r(*body, "body");
  r.require("depends_on_card_id", on);
  if (auto bad = problem(r)) return *bad;
  auto other = s.work.cards.find(on);
  // A card that does not exist gives a null pointer, which differs from the scope's workspace. So
  // an unknown card and a card of another workspace get the same answer, while a card on another
  // board of this workspace is accepted.
  const Workspace* otherWs =
      other == s.work.cards.end()
          ? nullptr
          : s.work.workspaceById(s.work.boards.at(other->second.board_id).workspace_id);
  if (otherWs != scope->ws)
    return invalid("body.depends_on_card_id: unknown card " + jsonQuote(on));
  // The new link runs from this card to the other, so it closes a cycle when the other already
  // leads back here. If A depends on B and B is now to depend on A, the walk starts at A, finds B
  // among its dependencies, and the request is refused.
  if (on == scope->card_id || reaches(s, on, scope->card_id)) {
    return invalid("body.depends_on_card_id: " + jsonQuote(on) + " would close a dependency cycle");
  }
  Card& card = s.work.cards.at(scope->card_id);
  // Adding a link that is already there answers 200 with the card, but stores no second copy and
  // records no event.
  if (std::ranges::find(card.depends_on, on) == card.depends_on.end()) {
    card.depends_on.push_back(on);
    changed.add("card.dependency_added", {{"card_id", card.id}, {"depends_on_card_id", on}});
  }
  return cardReply(200, s, card);
}

Reply getVerdict(const State& s, const Call& call) {
  auto scope = resolve(s, call);
  if (!scope) return scope.error();
  const Card& card = s.work.cards.at(scope->card_id);
  if (!card.verdict) return notFound("verdict", card.id);
  return jsonReply(200, verdictJson(*card.verdict));
}

}  // namespace

void addCardRoutes(Router& api, Store& store) {
  // Before "{card}", which "search" would match too.
  api.add("GET", at("/search"), reading(store, search));
  api.add("POST", kCards, changing(store, createCard));
  api.add("GET", at("/{card}"), reading(store, getCard));
  api.add("PATCH", at("/{card}"), changing(store, patchCard));
  api.add("PATCH", at("/{card}/move"), changing(store, moveCard));
  api.add("POST", at("/{card}/dependencies"), changing(store, addDependency));
  api.add("GET", at("/{card}/verdict"), reading(store, getVerdict));
}

}  // namespace harbinet::sandbox
