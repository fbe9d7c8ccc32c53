// Ids, look-ups and the control surface's view of the whole state.
#include "sandbox/state.h"

#include <chrono>
#include <ranges>

namespace harbinet::sandbox {

using nlohmann::json;

namespace {

// Records are found by scanning vectors or by key in maps, and the pointers handed out lead into
// the state itself, so they hold only until the container behind them changes. New ids come from
// one counter that is tried against the ids already taken. Reading a reservation may erase it,
// while the full dump works on a const state and filters instead. The dump builds on the
// per-record JSON functions and adds fields that some of those leave out.
template <class T>
T* findById(std::vector<T>& list, std::string_view id) {
  for (T& item : list) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

template <class T>
bool hasId(const std::vector<T>& list, std::string_view id) {
  return std::ranges::any_of(list, [&](const T& item) { return item.id == id; });
}

}  // namespace

// Ids are checked across kinds, so a card and a note cannot share one. Repositories and columns
// live inside their boards and need a walk over the boards; reservations are keyed by card id, so
// their own ids need a scan too.
bool State::idInUse(std::string_view id) const {
  if (work.cards.contains(id) || work.boards.contains(id) || identity.agents.contains(id) ||
      identity.users.contains(id)) {
    return true;
  }
  for (const Board& b : work.boards | std::views::values) {
    if (hasId(b.repos, id) || hasId(b.columns, id)) return true;
  }
  for (const auto& r : reservations | std::views::values) {
    if (r.id == id) return true;
  }
  return hasId(notes, id) || hasId(executions, id) || hasId(approvals, id) ||
         hasId(merge_queue, id) || hasId(work.workspaces, id);
}

std::string State::newId(std::string_view prefix) {
  // Seeded records may already hold a number the counter has yet to reach: with next_id at 7 and
  // "note-7" taken, this returns "note-8" and leaves next_id at 9. The counter is shared by all
  // prefixes, so numbers under one prefix can have gaps.
  while (true) {
    std::string id = std::string(prefix) + "-" + std::to_string(next_id++);
    if (!idInUse(id)) return id;
  }
}

Note* State::note(std::string_view id) { return findById(notes, id); }
Execution* State::execution(std::string_view id) { return findById(executions, id); }
Approval* State::approval(std::string_view id) { return findById(approvals, id); }

const Reservation* State::reservation(std::string_view card_id) {
  auto it = reservations.find(card_id);
  if (it == reservations.end()) return nullptr;
  // A reservation that expires exactly now counts as expired, matching the strict comparison in
  // stateJson.
  if (it->second.expires <= std::chrono::system_clock::now()) {
    reservations.erase(it);
    return nullptr;
  }
  return &it->second;
}

json stateJson(const State& s) {
  json users = json::array();
  for (const auto& [id, user] : s.identity.users) {
    json u = userJson(user);
    // Keys stay out of the dump; a count is enough to see that the seed gave one.
    int64_t keys = 0;
    for (const auto& [key, owner] : s.identity.keys) {
      // A key that also names an agent is not counted: a user with one key of their own and two
      // for agents shows 1.
      if (owner.user_id == id && !owner.agent_id) ++keys;
    }
    u["api_key_count"] = keys;
    users.push_back(std::move(u));
  }
  json agents = json::array();
  for (const auto& [id, agent] : s.identity.agents) agents.push_back(agentStateJson(agent));

  json workspaces = json::array();
  for (const Workspace& ws : s.work.workspaces) {
    json w = workspaceJson(ws);
    w["workspace_config"] = workspaceConfigJson(&ws);
    w["prompt_configs"] = ws.prompt_configs;
    w["assignment_llm"] = ws.assignment_llm;
    workspaces.push_back(std::move(w));
  }
  json boards = json::array();
  for (const auto& [id, board] : s.work.boards) {
    json b = boardJson(board);
    b["columns"] = json::array();
    for (const Column& c : board.columns) b["columns"].push_back(columnJson(c));
    b["repos"] = json::array();
    for (const GitRepo& r : board.repos) {
      json repo = gitRepoJson(r);
      // gitRepoJson leaves this field out, so the dump adds it here.
      repo["integration_branch"] = r.integration_branch;
      b["repos"].push_back(std::move(repo));
    }
    b["definition"] = board.definition ? definitionJson(*board.definition) : json(nullptr);
    b["loop"] = board.loop ? loopStateJson(*board.loop) : json(nullptr);
    boards.push_back(std::move(b));
  }
  json cards = json::array();
  for (const auto& [id, card] : s.work.cards) cards.push_back(cardStateJson(card, s.work));

  auto all = [](const auto& list, auto toJson) {
    json out = json::array();
    for (const auto& item : list) out.push_back(toJson(item));
    return out;
  };
  // One reading of the clock judges every reservation in the dump alike.
  const auto now = std::chrono::system_clock::now();
  json reservations = json::array();
  for (const Reservation& r : s.reservations | std::views::values) {
    if (r.expires > now) reservations.push_back(reservationJson(r));
  }
  return {{"users", users},
          {"agents", agents},
          {"workspaces", workspaces},
          {"boards", boards},
          {"cards", cards},
          {"notes", all(s.notes, noteJson)},
          {"executions", all(s.executions, executionStateJson)},
          {"approvals", all(s.approvals, approvalStateJson)},
          {"reservations", reservations},
          {"merge_queue", all(s.merge_queue, mergeEntryJson)},
          {"gitea", giteaStateJson(s.gitea)}};
}

}  // namespace harbinet::sandbox
