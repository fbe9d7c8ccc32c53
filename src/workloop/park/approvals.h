// Cards parked for a human's approval: the registry the work loop keeps of them, and what a
// decision does to a card (rejected: blocked; approved: resumed by the stage that parked it,
// DataDrivenStrategy::resumeApprovedCard).
//
//   loop.parkApproval(entry);               // parkForApproval registers the parked card
//   loop.resumeDecidedApprovals(ctx);       // each poll cycle: decided ones come back
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "keldra/board.h"
#include "workloop/loop/card_in_hand.h"

namespace harbinet::workloop {

class Loop;
class DataDrivenStrategy;

// One card that waits for a decision on an approval.
struct parkedApproval {
  std::string ApprovalID{};
  std::string CardID{};
  std::string Role{};
  std::string ExecutionID{};
  // The implement summary that asked for the approval.
  std::string Summary{};
  // The agent session of the card's implement phase, resumed after the approval.
  std::string SessionID{};
  DiscoverResult Card{};
  // The stage strategy that parked the card (used when the role has none any more).
  std::shared_ptr<const DataDrivenStrategy> Strategy{};
  base::SystemTime ParkedAt{};
  // Zero until the first warning.
  base::SystemTime LastWarnAt{};
};

// Blocks a card whose approval a human rejected: failures to the threshold, "awaiting-approval"
// replaced by "blocked", a move to the "blocked" column type and a note with the reason. The
// execution stays as parking left it ("aborted").
void rejectDecidedApproval(Loop& loop, const parkedApproval& entry,
                           const keldra::ApprovalStatus& approval);

}  // namespace harbinet::workloop
