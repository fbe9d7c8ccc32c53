// A role's unit of work. The work loop holds one strategy per pipeline role it serves and
// asks one of them to tick per poll cycle (the scheduler picks which in multi-role mode).
//
//   auto s = std::make_shared<workloop::DataDrivenStrategy>(stage, sensors);
//   s->Name();                       // the stage's role, such as "implement"
//   auto st = s->Tick(ctx, loop);    // finds and works one card for the role, or none
//
// A strategy reports what its tick found through the loop: Loop::IncrementIdleBackoff()
// when there was no card, Loop::ResetIdleBackoff() and Loop::SetLastTickHadWork(true)
// when there was one.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"

namespace harbinet::harness {
class SensorRegistry;
}

namespace harbinet::workloop {

class Loop;

class Strategy {
 public:
  virtual ~Strategy() = default;
  // The tool names the stage's agent may use.
  virtual std::vector<std::string> AllowedTools() const = 0;
  // The role name.
  virtual std::string Name() const = 0;
  // One unit of work for the role. An orderly card failure is handled inside and is no
  // error; an error is an unexpected break that the poll cycle logs and backs off from.
  [[nodiscard]] virtual base::Status Tick(const base::Context& ctx, Loop& loop) = 0;
};

using StrategyMap = std::map<std::string, std::shared_ptr<Strategy>>;

// The one strategy of the pipeline: everything it does comes from the role's stage record,
// copied when the strategy is built. A changed stage definition takes effect only after a
// restart.
class DataDrivenStrategy final : public Strategy {
 public:
  DataDrivenStrategy(keldra::StageConfig config,
                     std::shared_ptr<const harness::SensorRegistry> sensors);

  std::vector<std::string> AllowedTools() const override { return config_.llm.tools; }
  std::string Name() const override { return config_.role; }
  [[nodiscard]] base::Status Tick(const base::Context& ctx, Loop& loop) override;

  const keldra::StageConfig& config() const { return config_; }
  const std::shared_ptr<const harness::SensorRegistry>& sensors() const { return sensors_; }

 private:
  const keldra::StageConfig config_;
  const std::shared_ptr<const harness::SensorRegistry> sensors_;
};

// How the loop builds a role's strategy from its stage. Tests put stand-ins here.
using StrategyBuilder = std::function<std::shared_ptr<Strategy>(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors)>;

// Builds a DataDrivenStrategy.
std::shared_ptr<Strategy> BuildDataDrivenStrategy(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors);

}  // namespace harbinet::workloop
