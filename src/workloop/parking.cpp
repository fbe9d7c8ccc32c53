// Parked approvals: cards that wait for a human's decision on the platform.
#include "workloop/loop.h"

namespace harbinet::workloop {

// The parking flows are not part of this build: nothing parks a card yet, so the registry
// stays empty and there is never a decided approval to resume.
void Loop::resumeDecidedApprovals(const base::Context&) {}

}  // namespace harbinet::workloop
