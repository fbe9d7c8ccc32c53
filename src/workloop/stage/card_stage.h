// The stage runners bound to the loop and the card in hand: the loop is the runners' one
// door to an agent (its routing, request cap, tick account and breaker), and every line the
// runners log carries the card's fields.
//
//   CardStage stage(loop, strategy, card, executionID);
//   auto impl = stage.runners().implement(ctx, stage.card(), executionID, checkout);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "workloop/loop/card_in_hand.h"
#include "workloop/loop/loop.h"
#include "workloop/loop/strategy.h"
#include "workloop/prompts/stage_runners.h"

namespace harbinet::workloop {

// The loop as the stage runners' door to the agent, for the card in hand: the loop's
// routing, request cap, tick account and breaker stay the one way to an agent.
class LoopStageAgent final : public StageAgent {
 public:
  LoopStageAgent(Loop& loop, std::string role) : loop_(loop), role_(std::move(role)) {}

  llm::Options RunOptions(std::string_view phase) const override;
  llm::Execution Execute(const base::Context& ctx, std::string_view prompt,
                         llm::Options opts) override;
  double TickCost() const override;
  double BudgetUSD() const override;
  AgentRoute Route(std::string_view phase) const override;

 private:
  Loop& loop_;
  const std::string role_;
};

// Makes a strategy the loop's current one while it lives (the loop's run options read the
// current strategy's tools), and puts the previous one back on every way out.
class CurrentStrategyScope {
 public:
  CurrentStrategyScope(Loop& loop, std::shared_ptr<Strategy> s)
      : loop_(loop), previous_(loop.CurrentStrategy()) {
    if (s) loop_.SetCurrentStrategy(std::move(s));
  }
  ~CurrentStrategyScope() { loop_.SetCurrentStrategy(previous_); }
  CurrentStrategyScope(const CurrentStrategyScope&) = delete;
  CurrentStrategyScope& operator=(const CurrentStrategyScope&) = delete;

 private:
  Loop& loop_;
  std::shared_ptr<Strategy> previous_;
};

// The card in hand as the runners read it.
StageCard stageCardOf(const DiscoverResult& card);

// The runners of one stage run on the card in hand, with the card's fields on every line
// they log.
class CardStage {
 public:
  CardStage(Loop& loop, const DataDrivenStrategy& s, const DiscoverResult& card,
            const std::string& executionID);

  StageRunners& runners() { return runners_; }
  const StageCard& card() const { return card_; }

 private:
  LoopStageAgent agent_;
  StageCard card_;
  StageRunners runners_;
};

}  // namespace harbinet::workloop
