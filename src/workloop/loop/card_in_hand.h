// The card in hand: what one tick found for its role, from whichever discovery path found
// it. It lives in memory for the tick only; an empty CardID means there was no work.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keldra/assignment.h"

namespace harbinet::workloop {

struct DiscoverResult {
  std::string CardID{};
  std::string BoardID{};
  std::string Title{};
  std::string PRURL{};
  std::string PRBranch{};
  std::string GitRepoID{};
  std::string GitRepoURL{};
  std::string GitRepoName{};
  std::string GitRepoSlug{};
  std::string GitRepoProvider{};
  bool RequireBranchProtection = false;
  std::string DefaultBranch = "main";
  std::string IntegrationBranch{};
  bool Rework = false;
  std::map<std::string, std::string> ContextSources{};
  std::optional<keldra::AssignmentLLM> AssignmentLLM{};
  std::vector<std::string> Labels{};
  std::optional<double> BudgetUSDOverride{};
  // The platform already holds the card for this agent (next-assignment reserved it, or it
  // is the agent's own card back for rework): a tick that does not work it must let go.
  bool Held = false;

  bool empty() const { return CardID.empty(); }
};

// Removes the card's local branch and returns the checkout to the default branch; runs
// under the work loop's context, so it still works after the stage's deadline ended.
using CleanupFn = std::function<void()>;

}  // namespace harbinet::workloop
