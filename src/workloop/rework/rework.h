// The rework of a rejected card (DataDrivenStrategy::tickRework, strategy.h) and its skip
// outcome.
//
//   strategy.tickRework(loopCtx, cardCtx, loop, card);   // a card the rework search found
#pragma once

#include <string>

#include "workloop/loop/card_in_hand.h"

namespace harbinet::workloop {

class Loop;

// A rework that changed nothing. The first time the execution is "skipped" and the card stays
// where it is; the second consecutive time the card is failed to "blocked" and its rework
// count raised to max_rework_attempts, so that the failure book holds it back. The cleanup
// runs in both cases.
void skipReworkNoChanges(Loop& loop, const DiscoverResult& card, const std::string& executionID,
                         const CleanupFn& cleanup);

}  // namespace harbinet::workloop
