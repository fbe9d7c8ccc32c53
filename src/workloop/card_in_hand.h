// The card in hand: what one tick found for its role, from whichever discovery path found
// it. It lives in memory for the tick only; an empty CardID means there was no work.
#pragma once

#include <map>
#include <optional>
#include <string>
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

  bool empty() const { return CardID.empty(); }
};

}  // namespace harbinet::workloop
