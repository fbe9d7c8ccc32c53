// The data-driven strategy: one role's stage record and the shared sensors. Its tick finds
// the card in hand, guards it (failure book, budget) and hands it to the stage flow.
#include "workloop/loop/strategy.h"

#include <utility>

#include "health/collector.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

namespace {

constexpr std::string_view kStrategyUnassignedOrRework = "unassigned_or_rework";

// Runs its function when the tick returns, whichever way.
template <class F>
class OnReturn {
 public:
  // The function runs in the destructor, so a guard must be declared after whatever its lambda
  // captures by reference. Guards in one scope run in reverse order of declaration.
  explicit OnReturn(F f) : f_(std::move(f)) {}
  ~OnReturn() { f_(); }
  OnReturn(const OnReturn&) = delete;
  OnReturn& operator=(const OnReturn&) = delete;

 private:
  F f_;
};

}  // namespace

DataDrivenStrategy::DataDrivenStrategy(keldra::StageConfig config,
                                       std::shared_ptr<const harness::SensorRegistry> sensors)
    : config_(std::move(config)), sensors_(std::move(sensors)) {}

base::Status DataDrivenStrategy::Tick(const base::Context& ctx, Loop& loop) {
  const std::string& role = config_.role;
  // A declared lifecycle replaces the rest of this tick and receives the loop's context, because
  // no card deadline has been started yet.
  if (!config_.lifecycle.empty()) return tickViaLifecycle(ctx, loop);
  base::ContextWithCancel card = loop.CardDeadline(ctx);
  OnReturn cancelCard([&] { card.cancel(); });
  const base::Context& cardCtx = card.ctx;
  health::Collector* health = loop.Health();

  loop.ResetTickAccount();
  auto found = discoverWithConfig(cardCtx, loop);
  // Added before the result is checked, so the cost of a failed discovery is counted too.
  loop.AccumulateDiscoverCost();
  if (!found) return base::fail(base::wrap("discover (" + role + ")", found.error()));

  if (found->empty()) {
    loop.ClearCardRouting();
    log::debug("no work available", {{"role", role}, {"idle_backoff", loop.IdleBackoff()}});
    // Lengthens the next poll interval. The log line above therefore shows the count before this
    // tick.
    loop.IncrementIdleBackoff();
    if (health) health->RecordSkip();
    return {};
  }
  const DiscoverResult& inHand = *found;
  loop.ResetIdleBackoff();
  // Set early and taken back below when the card is refused. Otherwise selfTriggerIfProductive()
  // would poll again at once, although no work was done.
  loop.SetLastTickHadWork(true);
  loop.SetCardRouting(inHand.AssignmentLLM.value_or(keldra::AssignmentLLM{}),
                      inHand.BudgetUSDOverride);
  // Covers each return from here on, so one card's model and budget override do not carry over to
  // the next.
  OnReturn clearRouting([&] { loop.ClearCardRouting(); });

  if (loop.IsCardBlocked(inHand.CardID)) {
    log::warn("card blocked by circuit breaker, skipping",
              {{"role", role}, {"card_id", inHand.CardID}});
    if (health) health->RecordSkip();
    loop.SetLastTickHadWork(false);
    releaseCard(cardCtx, loop, inHand, "card in cooldown");
    return {};
  }

  if (health) {
    health->SetStatus("working");
    health->SetCurrentCard(inHand.CardID, inHand.BoardID);
  }
  // Declared before the budget check so that a refusal there also puts the status back to idle.
  OnReturn idle([health] {
    if (!health) return;
    health->ClearCurrentCard();
    health->SetStatus("idle");
  });
  log::with({{"card_id", inHand.CardID}, {"board_id", inHand.BoardID}, {"role", role}})
      .info("found card", {{"title", inHand.Title}});

  if (!budgetAllows(cardCtx, loop, inHand)) {
    loop.SetLastTickHadWork(false);
    releaseCard(cardCtx, loop, inHand, "budget");
    return {};
  }

  // Both conditions are needed: under "column_scan" a card marked as rework still takes the normal
  // path through tickCard().
  if (inHand.Rework && config_.discover.strategy == kStrategyUnassignedOrRework) {
    return tickRework(ctx, cardCtx, loop, inHand);
  }
  return tickCard(ctx, cardCtx, loop, inHand);
}

std::shared_ptr<Strategy> BuildDataDrivenStrategy(
    const keldra::StageConfig& stage, std::shared_ptr<const harness::SensorRegistry> sensors) {
  return std::make_shared<DataDrivenStrategy>(stage, std::move(sensors));
}

}  // namespace harbinet::workloop
