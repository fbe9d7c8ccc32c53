// Parked approvals: cards that wait for a human's decision on the platform, and the warning
// an undecided approval leaves on its execution.
#include <fmt/format.h>

#include "base/duration.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"

namespace harbinet::workloop {

// The parking flows are not part of this build: nothing parks a card yet, so the registry
// stays empty and there is never a decided approval to resume.
void Loop::resumeDecidedApprovals(const base::Context&) {}


void recordApprovalPollWarning(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                               const std::string& executionID, const std::string& approvalID,
                               base::Duration waited) {
  const std::string agent = loop.AgentID();
  if (agent.empty() || executionID.empty()) return;
  const std::string message = fmt::format(
      "approval {} still pending after {}; card remains parked awaiting a human decision",
      approvalID, base::format_duration(waited));
  auto st = loop.Client().PostExecutionWarning(ctx, agent, executionID, "approval_poll_deadline",
                                               message, card.CardID);
  if (!st) {
    log::warn("posting approval-poll warning failed",
              {{"error", st.error()}, {"card_id", card.CardID}, {"approval_id", approvalID}});
  }
}

}  // namespace harbinet::workloop
