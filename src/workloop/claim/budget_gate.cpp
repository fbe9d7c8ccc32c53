// The fail-closed budget check of a strategy tick.

#include "health/collector.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

// False stops the work on this card, whether the budget is used up or could not be read. Only the
// unreadable case is also recorded as a failure; both count as a skip.
bool DataDrivenStrategy::budgetAllows(const base::Context& ctx, Loop& loop,
                                      const DiscoverResult& card) const {
  health::Collector* health = loop.Health();
  auto status = loop.Client().GetBudgetStatus(ctx);
  if (!status) {
    // Not knowing what is left must not mean spending without limit.
    log::warn("budget check failed, halting tick (fail-closed)",
              {{"error", status.error()}, {"role", config_.role}});
    // The loop may have no health collector; the answer is the same without one.
    if (health) {
      health->RecordFailure("budget_check_failed: " + status.error().message());
      health->RecordSkip();
    }
    return false;
  }
  // The platform's flag decides alone. The amounts serve only the log, where a missing budget
  // shows as 0.
  if (status->is_exceeded) {
    log::warn("budget exceeded, skipping card", {{"spent_usd", status->spent_usd},
                                                 {"budget_usd", status->budget_usd.value_or(0)},
                                                 {"card_id", card.CardID},
                                                 {"role", config_.role}});
    if (health) health->RecordSkip();
    return false;
  }
  return true;
}

}  // namespace harbinet::workloop
