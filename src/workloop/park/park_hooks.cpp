// The runtime-proof and reconcile parking the commit flow asks about. These parking flows
// are not built yet: nothing is parked, and the commit flow treats the resolution like any
// other result (a card without changes fails as a no-change pass).
#include <algorithm>

#include "workloop/park/parking.h"

namespace harbinet::workloop {

bool parkForRuntimeProof(const base::Context&, const DataDrivenStrategy&, Loop&,
                         const DiscoverResult&, const std::string&, const CleanupFn&,
                         const telemetry::Logger& logger, llmStageResult&) {
  logger.warn("runtime-proof parking is not available; the card goes on unparked");
  return false;
}

bool parkForReconcile(const base::Context&, const DataDrivenStrategy&, Loop&, const DiscoverResult&,
                      const std::string&, const CleanupFn&, const telemetry::Logger& logger,
                      llmStageResult&) {
  logger.warn("reconcile parking is not available; the card goes on unparked");
  return false;
}

bool cardRequiresRuntimeProof(const base::Context&, Loop&, const DiscoverResult& card) {
  return std::ranges::find(card.Labels, "needs-runtime-proof") != card.Labels.end();
}

}  // namespace harbinet::workloop
