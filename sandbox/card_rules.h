// The platform's rules about cards: who holds one, which labels park it, what a search
// finds, and which card of a stage's column next-assignment may hand to an agent.
//
//   auto filter = SearchFilter::parse(req);               // 422 text on a bad value
//   for (const Card* c : work.cardsOn(board)) if (filter->matches(*c, work)) ...
//   const CardParticipant* hero = holderOf(card);          // the agent working it, if any
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "sandbox/workspaces.h"

namespace harbinet::sandbox {

// Labels that keep a card away from discovery: a human must act first.
bool isParked(const Card& card);
bool hasLabel(const Card& card, std::string_view label);
// The participant that holds the card (role "hero"), or null.
const CardParticipant* holderOf(const Card& card);
// Whether the agent (or its user) takes part in the card, in any role or in the given one.
bool participates(const Card& card, std::string_view agent_id, std::string_view user_id,
                  std::string_view role = {});
// "urgent" 4, "high" 3, "medium" 2, "low" 1, anything else 0.
int priorityRank(std::string_view priority);

// The filters of the card search route.
struct SearchFilter {
  std::string assignee_id;
  std::string column_type;
  std::string exclude_column_type;
  std::optional<bool> has_assignee;
  std::string label;
  std::string priority;
  std::optional<int64_t> limit;
  bool all_dependencies_done = false;

  // The filters of a request's query; a value that does not parse is an error text.
  [[nodiscard]] static base::Result<SearchFilter> parse(const httplib::Request& req);
  bool matches(const Card& card, const Workspaces& work) const;
};

// Whether a stage (a StageConfig object as seeded) may hand the card to the agent through
// next-assignment: the card's column fits the stage's discover section and filters, it is
// not parked, its dependencies are done, and no other agent holds it.
bool stageTakes(const nlohmann::json& stage, const Card& card, const Workspaces& work,
                std::string_view agent_id);

}  // namespace harbinet::sandbox
