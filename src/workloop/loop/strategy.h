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

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "keldra/board.h"
#include "keldra/pipeline.h"
#include "workloop/loop/card_in_hand.h"

namespace harbinet::harness {
class SensorRegistry;
}

namespace harbinet::workloop {

class Loop;
struct parkedApproval;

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
class DataDrivenStrategy final : public Strategy,
                                 public std::enable_shared_from_this<DataDrivenStrategy> {
 public:
  DataDrivenStrategy(keldra::StageConfig config,
                     std::shared_ptr<const harness::SensorRegistry> sensors);

  std::vector<std::string> AllowedTools() const override { return config_.llm.tools; }
  std::string Name() const override { return config_.role; }
  [[nodiscard]] base::Status Tick(const base::Context& ctx, Loop& loop) override;

  // Works one claimed card through the stage: claim, git set-up, agent, sensors, then the
  // commit and post-action flows (ship.h). An orderly card failure leaves the card routed
  // and is no error. tickCtx is not used: the flow derives its own deadlines from ctx, so
  // the failure routing of a timed-out stage still runs.
  [[nodiscard]] base::Status tickCard(const base::Context& ctx, const base::Context& tickCtx,
                                      Loop& loop, const DiscoverResult& card);

  // Reworks a card whose review asked for changes (rework/rework.cpp): mediation, the
  // rework execution, the agent on the card's own branch, squash, push and back to review.
  // Git, agent and platform calls run under tickCtx (the card's deadline); the clean-up
  // under ctx, the loop's. Failures after the claim send the card to "backlog".
  [[nodiscard]] base::Status tickRework(const base::Context& ctx, const base::Context& tickCtx,
                                        Loop& loop, const DiscoverResult& card) const;

  // Works the stage's declared lifecycle (kinds/lifecycle_tick.cpp): the walker over the
  // step handlers, and its outcome turned into the loop's bookkeeping. A failed step routes
  // the card's failure and is returned as "lifecycle (<role>): <error>".
  [[nodiscard]] base::Status tickViaLifecycle(const base::Context& ctx, Loop& loop) const;

  // Brings back a card whose approval was granted (stage/resume.cpp): a fresh card
  // deadline, the claim again (a failed claim parks the entry again), the label removed, git
  // set-up, the after-approval run in the implement session, then the stage from its sensor
  // step.
  [[nodiscard]] base::Status resumeApprovedCard(const base::Context& ctx, Loop& loop,
                                                const parkedApproval& entry,
                                                const keldra::ApprovalStatus& approval) const;

  const keldra::StageConfig& config() const { return config_; }
  const std::shared_ptr<const harness::SensorRegistry>& sensors() const { return sensors_; }

  // The card in hand for the role: next-assignment first, then the board searches; an
  // empty result is no work. Fails only when the boards cannot be listed or the stage's
  // discover strategy is unknown.
  [[nodiscard]] base::Result<DiscoverResult> discoverWithConfig(const base::Context& ctx,
                                                                Loop& loop) const;
  // Claims the card as the stage's claim section says (hero: the card becomes the agent's;
  // helper: the agent joins it) and opens its execution on the platform; the execution ID.
  // A hero claim whose execution cannot be opened gives the card back before failing.
  // Errors: "claim_card: %w", "log_execution_start: %w", "unknown participant_role: %s".
  [[nodiscard]] base::Result<std::string> claimWithConfig(const base::Context& ctx, Loop& loop,
                                                          const DiscoverResult& card) const;
  // Whether the agent's budget lets the tick take the card; false halts the tick (the
  // health collector and the log are told why).
  bool budgetAllows(const base::Context& ctx, Loop& loop, const DiscoverResult& card) const;
  // Gives a card the platform holds for this agent back (its reservation or claim), so it
  // is not stranded while this runner does not work it. Failures only log.
  void releaseCard(const base::Context& ctx, Loop& loop, const DiscoverResult& card,
                   std::string_view why) const;

 private:
  [[nodiscard]] base::Result<DiscoverResult> legacyDiscoverWithGates(const base::Context& ctx,
                                                                     Loop& loop) const;
  [[nodiscard]] base::Result<DiscoverResult> discoverColumnScan(const base::Context& ctx,
                                                                Loop& loop) const;
  [[nodiscard]] base::Result<DiscoverResult> discoverUnassignedOrRework(const base::Context& ctx,
                                                                        Loop& loop,
                                                                        const std::string& label,
                                                                        bool depsDone) const;

  const keldra::StageConfig config_;
  const std::shared_ptr<const harness::SensorRegistry> sensors_;
};

// Whether every kind of lifecycle step has its handler (kinds/walk_access.cpp); Loop::New
// refuses to build a loop otherwise: "lifecycle: kind %q has no registered handler".
[[nodiscard]] base::Status CheckLifecycleHandlers();

// How the loop builds a role's strategy from its stage. Tests put stand-ins here.
using StrategyBuilder = std::function<std::shared_ptr<Strategy>(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors)>;

// Builds a DataDrivenStrategy.
std::shared_ptr<Strategy> BuildDataDrivenStrategy(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors);

}  // namespace harbinet::workloop
