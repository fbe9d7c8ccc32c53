// Budget suspension: an implement run that fails after spending most of the card's budget is
// not a failure of the card but a cut-off; the work so far is checkpointed on the branch and
// a later pass resumes it. This file holds the error that carries the cut-off and the label
// bookkeeping the resume brief is built from.
//
//   base::Error err = workloop::implementRunError(runErr, costDelta, budget, threshold);
//   if (auto* s = base::as<workloop::budgetSuspendError>(err)) ...   // checkpoint, suspend
//
//   std::string brief = workloop::buildResumeBrief(card.labels);   // "" unless suspended
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace harbinet::workloop {

inline constexpr std::string_view kBudgetSuspendedLabel = "budget-suspended";
inline constexpr std::string_view kBudgetPassLabelPrefix = "budget-pass-";

// The payload of a budget cut-off; the agent's error is its cause.
struct budgetSuspendError {
  double costDelta = 0;  // dollars spent by the failed turn
  double budget = 0;     // the effective card budget in dollars
  std::optional<base::Error> cause{};

  // "budget cutoff suspend (spent ~$9.50 of $10.00): <cause>"
  std::string message() const;
};

base::Error newBudgetSuspendError(double costDelta, double budget,
                                  std::optional<base::Error> cause);

// What a suspension becomes when it cannot be honoured (nothing to checkpoint, too many
// passes): its cause, or the suspension itself when it has none. Any other error is
// returned as it is.
base::Error escalateBudgetSuspend(const base::Error& err);

// The error an implement run ends with: a budget cut-off when the budget is positive and
// the turn cost at least threshold × budget, else the run error unchanged.
base::Error implementRunError(base::Error runErr, double costDelta, double budget,
                              double threshold);

// The largest N over labels "budget-pass-N" (N a non-negative decimal number); 0 when none.
int64_t parseBudgetPass(const std::vector<std::string>& labels);

// The brief that tells the next implement pass to continue the checkpointed work; empty
// unless the labels hold "budget-suspended".
std::string buildResumeBrief(const std::vector<std::string>& labels);

}  // namespace harbinet::workloop
