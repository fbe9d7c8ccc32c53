// The strategy's tick for a stage declared as lifecycle steps: the walk state prepared, the
// walk run over the step handlers, and its outcome turned into the loop's bookkeeping (idle
// back-off, health, the execution's final state, the card's failure routing).
#include <fmt/format.h>

#include "health/collector.h"
#include "keldra/client.h"
#include "lifecycle/walker.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

namespace {

// Whatever way the tick leaves: the card's routing cleared and the tick's cost written to
// the walk's execution, under a deadline of its own.
struct TickEnd {
  Loop& loop;
  const lifecycle::WalkState& st;
  base::CancelFunc cancelWalk;
  ~TickEnd() {
    cancelWalk();
    loop.ClearCardRouting();
    if (st.ExecutionID.empty()) return;
    auto [c, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
    loop.reportCost(c, st.ExecutionID);
  }
};

// Closes the walk's execution with status and summary unless a step closed it already.
void closeExecution(Loop& loop, const lifecycle::WalkState& st, std::string_view status,
                    std::string_view summary, std::string_view failureMessage) {
  if (st.GetFlag(kVarExecutionReleased) || st.ExecutionID.empty()) return;
  const std::string agent = loop.AgentID();
  if (agent.empty()) return;
  auto [c, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
  if (auto done = loop.Client().LogExecutionUpdate(c, agent, st.ExecutionID, status, summary);
      !done) {
    log::warn(failureMessage, {{"execution_id", st.ExecutionID}, {"error", done.error()}});
  }
}

}  // namespace

base::Status DataDrivenStrategy::tickViaLifecycle(const base::Context& ctx, Loop& loop) const {
  const std::string& role = config_.role;
  health::Collector* health = loop.Health();
  // The set-up steps are bounded by the walk's own deadline; the first other step starts
  // the card's time-out from the tick's context instead.
  base::ContextWithCancel walk = base::with_timeout(ctx, kSetupTimeout);
  loop.ResetTickAccount();
  lifecycle::WalkState st = newWalkState(loop, *this, ctx);
  st.StartWorkBudget = [&loop, ctx](const base::Context&) { return loop.CardDeadline(ctx); };
  TickEnd end{loop, st, walk.cancel};

  base::Status walked =
      lifecycle::Walker(LifecycleHandlers()).Walk(walk.ctx, &st, config_.lifecycle);
  const DiscoverResult* card = cardFromWalk(st);
  const bool engaged = card != nullptr && !card->empty();

  if (!walked) {
    const base::Error& err = walked.error();
    if (base::is(err, lifecycle::noWorkError)) {
      log::debug("no work available (lifecycle)",
                 {{"role", role}, {"idle_backoff", loop.IdleBackoff()}});
      loop.IncrementIdleBackoff();
      if (health) health->RecordSkip();
      return {};
    }
    if (base::is(err, lifecycle::suspendedError)) {
      log::info("card suspended mid-lifecycle (parked, not failed); state preserved for resume",
                {{"role", role}});
      closeExecution(loop, st, "aborted", "budget-suspended; WIP checkpointed",
                     "budget-suspend cleanup: failed to mark execution aborted");
      loop.ResetIdleBackoff();
      loop.SetLastTickHadWork(true);
      return {};
    }
    if (base::is(err, lifecycle::salvagedError)) {
      log::info(
          "lifecycle stage cut off after commits — salvaged into PR and shipped (success, no "
          "failure recorded)",
          {{"role", role}});
      loop.ResetIdleBackoff();
      loop.SetLastTickHadWork(true);
      if (health) health->RecordSuccess();
      return {};
    }
    if (engaged) {
      failWithConfig(loop, config_, *card, st.ExecutionID,
                     "lifecycle step failed: " + err.message());
      recordFailure(loop, err.message(), card->CardID);
    }
    gitCleanupFromWalk(st)();
    return base::fail(base::wrap(fmt::format("lifecycle ({})", role), err));
  }

  closeExecution(loop, st, "completed", role + " completed",
                 "lifecycle cleanup: failed to mark execution completed");
  if (engaged) {
    loop.ResetIdleBackoff();
    loop.SetLastTickHadWork(true);
    if (health) health->RecordSuccess();
    return {};
  }
  log::debug("no work available (lifecycle): walk engaged no card",
             {{"role", role}, {"idle_backoff", loop.IdleBackoff()}});
  loop.IncrementIdleBackoff();
  if (health) health->RecordSkip();
  return {};
}

}  // namespace harbinet::workloop
