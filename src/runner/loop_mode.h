// Loop mode's entry: the board and the agent resolved, its own signal watcher, the event
// stream's board wake when keep-alive waits for a re-enable, then the loop itself.
//
//   auto start = runner::startWorkingMode(inv, flags);
//   if (!start) return start.error();
//   return runner::runLoopMode(*start, flags);   // the exit status
#pragma once

#include "runner/flags.h"
#include "runner/startup.h"

namespace harbinet::runner {

// Returns 0 after "loop mode clean shutdown complete" (the loop was disabled, a rail
// switched it off, or a signal ended it) and 1 when the board or the agent cannot be
// resolved, start-up was interrupted, or the loop ended with an error ("loop mode
// exited"). An explicit -keep-alive replaces loop_mode.keep_alive.
int runLoopMode(WorkingStart& start, const RunnerFlags& flags);

}  // namespace harbinet::runner
