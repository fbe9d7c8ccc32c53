// The data-driven strategy: one role's stage record and the shared sensors.
#include "workloop/strategy.h"

#include "workloop/loop.h"

namespace harbinet::workloop {

DataDrivenStrategy::DataDrivenStrategy(keldra::StageConfig config,
                                       std::shared_ptr<const harness::SensorRegistry> sensors)
    : config_(std::move(config)), sensors_(std::move(sensors)) {}

// Card discovery and the stage flows are not part of this build yet: a tick finds no card,
// which the loop counts as an idle tick (the poll interval stretches) like any tick
// without work.
base::Status DataDrivenStrategy::Tick(const base::Context&, Loop& loop) {
  loop.IncrementIdleBackoff();
  return {};
}

std::shared_ptr<Strategy> BuildDataDrivenStrategy(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors) {
  return std::make_shared<DataDrivenStrategy>(stage, std::move(sensors));
}

}  // namespace harbinet::workloop
