// The pieces of card discovery that read a stage's discover section and a card's labels,
// shared by the discovery paths and by the flows that must agree with them.
//
//   auto include = workloop::labelFilter(stage.discover.filters, "include_label");
//   if (workloop::hasParkedLabel(card.labels)) ...         // a human must act first
//   std::string guard = workloop::selfParticipationGuardRole(stage);
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "keldra/board.h"
#include "keldra/pipeline.h"
#include "workloop/loop/card_in_hand.h"

namespace harbinet::workloop {

class Loop;

// Labels that keep a card away from discovery.
inline constexpr std::array<std::string_view, 3> kParkedLabels = {"blocked", "awaiting-approval",
                                                                  "repo-slug-unresolved"};
// The label a card gets when it names a repository its board does not have.
inline constexpr std::string_view kRepoSlugUnresolvedLabel = "repo-slug-unresolved";

bool hasParkedLabel(const std::vector<std::string>& labels);

// The cards of the boards this runner searches that carry "awaiting-approval", as cards in
// hand (repository and pull request filled in). Listing failures are logged and skipped.
std::vector<DiscoverResult> cardsAwaitingApproval(const base::Context& ctx, Loop& loop);

// A label-list filter: one non-empty text, or the non-empty texts of a list; anything else
// gives none.
std::vector<std::string> labelFilter(const keldra::JsonObject& filters, std::string_view key);
// A flag filter: true only when it is the JSON boolean true.
bool flagFilter(const keldra::JsonObject& filters, std::string_view key);

// The participant role whose holder must not be this runner for the stage to take a card
// (a reviewer never reviews its own work), or empty for no guard.
std::string selfParticipationGuardRole(const keldra::StageConfig& stage);
// Whether one of the card's participants is this runner (by agent ID, or by user ID equal
// to the agent's or the client user's ID) in the guard role.
bool runnerTakesPart(const keldra::Card& card, std::string_view guardRole, std::string_view agentID,
                     std::string_view userID);

// "urgent" 4, "high" 3, "medium" 2, "low" 1, anything else 0.
int priorityRank(std::string_view priority);

}  // namespace harbinet::workloop
