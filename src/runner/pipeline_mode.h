// Pipeline mode: the work loop with its health server, under the crash supervisor and the
// two-stage shutdown, until it is drained or the platform deactivates the agent.
//
//   auto start = runner::startWorkingMode(inv, flags);
//   if (!start) return start.error();
//   return runner::runPipelineMode(*start, flags.noSupervisor);   // the exit status
#pragma once

#include "config/config.h"
#include "runner/startup.h"

namespace harbinet::runner {

// Builds the loop, starts the health server when daemon.health_port is positive, takes the
// start-up's signal queue over for the shutdown watcher and runs the loop. Returns 0 after
// "clean shutdown complete"; 1 when the loop cannot be built, the health server cannot
// start, start-up was interrupted, or the loop ends with an error.
int runPipelineMode(WorkingStart& start, bool noSupervisor);

// Info "harbinet-runner starting" with the build identity and the settings that shape the
// run.
void logStartupBanner(const config::Config& cfg);

}  // namespace harbinet::runner
