// The whole emulated platform: one member per concern, each in its own file, so that a
// new platform area is a new member, not a rewrite.
//
//   State s = *loadSeedFile("seeds/basic.json", now);
//   std::string id = s.newId("note");   // "note-7", never an id already in use
//   json dump = stateJson(s);           // what GET /_sandbox/state answers
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sandbox/activity.h"
#include "sandbox/gitea_state.h"
#include "sandbox/identity.h"
#include "sandbox/workspaces.h"

namespace harbinet::sandbox {

struct State {
  Identity identity;
  Workspaces work;
  std::vector<Note> notes;                                       // in creation order
  std::vector<Execution> executions;                             // in creation order
  std::vector<Approval> approvals;                               // in creation order
  std::map<std::string, Reservation, std::less<>> reservations;  // by card id
  std::vector<MergeEntry> merge_queue;
  // The Gitea subset the forge driver uses (gitea_state.h).
  Gitea gitea;
  // How long next-assignment holds a card for the agent it gave it to.
  int64_t reservation_seconds = 600;
  // A platform flavour that records a claim's hero by the agent's user alone (no agent id),
  // so that taking the agent off by its id answers 404.
  bool hero_by_user = false;
  uint64_t next_id = 1;

  // A fresh id "<prefix>-<n>" that no record of any kind uses yet.
  std::string newId(std::string_view prefix);
  bool idInUse(std::string_view id) const;

  Note* note(std::string_view id);
  Execution* execution(std::string_view id);
  Approval* approval(std::string_view id);
  // The live reservation of a card, dropping one that has expired.
  const Reservation* reservation(std::string_view card_id);
};

nlohmann::json stateJson(const State& state);

}  // namespace harbinet::sandbox
