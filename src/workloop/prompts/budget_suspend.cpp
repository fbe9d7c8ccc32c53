// The budget cut-off error and the budget-pass labels.
#include "workloop/prompts/budget_suspend.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"

namespace harbinet::workloop {

// Both amounts are printed with two decimals. A suspension without a cause still ends in a visible
// "<nil>" instead of breaking off after the colon.
std::string budgetSuspendError::message() const {
  std::string out = "budget cutoff suspend (spent ~$";
  out.append(base::format_fixed2(costDelta)).append(" of $").append(base::format_fixed2(budget));
  out.append("): ").append(cause ? cause->message() : "<nil>");
  return out;
}

base::Error newBudgetSuspendError(double costDelta, double budget,
                                  std::optional<base::Error> cause) {
  // The cause is copied here and moved only in the last return, so it ends up in two places:
  // inside the payload, where message() and escalateBudgetSuspend read it, and as the cause
  // wrapped by the error.
  budgetSuspendError payload{.costDelta = costDelta, .budget = budget, .cause = cause};
  if (!cause) return base::Error::of(std::move(payload));
  return base::Error::of(std::move(payload), std::move(*cause));
}

base::Error escalateBudgetSuspend(const base::Error& err) {
  const auto* s = base::as<budgetSuspendError>(err);
  // Returns a copy of the cause, which drops the suspension around it, so a later
  // base::as<budgetSuspendError> test no longer sees a cut-off.
  if (s && s->cause) return *s->cause;
  return err;
}

base::Error implementRunError(base::Error runErr, double costDelta, double budget,
                              double threshold) {
  // With budget 10 and threshold 0.5, a turn costing 5.00 is suspended and one costing 4.99 keeps
  // its run error. Without the budget > 0 test, a zero budget would turn every failure into a
  // suspension, since any cost reaches 0.
  if (budget > 0 && costDelta >= threshold * budget) {
    return newBudgetSuspendError(costDelta, budget, std::move(runErr));
  }
  return runErr;
}

int64_t parseBudgetPass(const std::vector<std::string>& labels) {
  int64_t highest = 0;
  for (const std::string& label : labels) {
    std::string_view l = label;
    if (!l.starts_with(kBudgetPassLabelPrefix)) continue;
    l.remove_prefix(kBudgetPassLabelPrefix.size());
    // The digit check comes first because from_chars alone would accept "-3" and would stop
    // quietly at the "x" of "3x".
    if (l.empty() ||
        !std::all_of(l.begin(), l.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    int64_t n = 0;
    auto [end, ec] = std::from_chars(l.data(), l.data() + l.size(), n);
    if (ec != std::errc() || end != l.data() + l.size()) continue;  // out of range
    highest = std::max(highest, n);
  }
  // Labels "budget-pass-2", "budget-pass-10" and "budget-pass-x" give 10: numbers are compared as
  // values, not as text, and the malformed label is passed over.
  return highest;
}

std::string buildResumeBrief(const std::vector<std::string>& labels) {
  if (std::find(labels.begin(), labels.end(), kBudgetSuspendedLabel) == labels.end()) return "";
  return "A prior implementation pass on this card hit the budget ceiling and committed its "
         "work-in-progress as a checkpoint commit. You are now on pass " +
         std::to_string(parseBudgetPass(labels) + 1) +
         ". The branch HEAD already contains that partial work \xE2\x80\x94 DO NOT start over. "
         "Read the current state of the branch (git log / the existing files), continue from "
         "where the prior pass left off, and finish the implementation. Replace or build on the "
         "WIP checkpoint commit; do not duplicate work already present.";
}

}  // namespace harbinet::workloop
