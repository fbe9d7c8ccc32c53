// What the step handlers share: the typed views of the walk state (the walker keeps the
// loop, the strategy, the card and the agent's result as opaque values), the walk variables
// they write, the readers of a step's parameters with their "step misconfigured: " errors,
// and the scoped override of the stage configuration.
//
//   lifecycle::WalkState st = newWalkState(loop, strategy, tickCtx);
//   auto card = requireCard(st, step);                 // the discover step's card
//   auto roles = paramStringList(step, "roles");       // ["a", "b"], or a configError
//   StageOverride scope(loop, strategy, [&](keldra::StageConfig& c) { c.claim = ...; });
//   scope.strategy().claimWithConfig(ctx, loop, **card);  // the loop's own stage untouched
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"
#include "lifecycle/walk_state.h"
#include "workloop/loop/card_in_hand.h"
#include "workloop/loop/strategy.h"
#include "workloop/prompts/envelope.h"
#include "workloop/ship/ship.h"
#include "workloop/stage/card_stage.h"

namespace harbinet::workloop {

class Loop;

// The walk variables the handlers write.
inline constexpr std::string_view kVarBranchRecovered = "branch_recovered";
inline constexpr std::string_view kVarGitCleanup = "git_cleanup";
inline constexpr std::string_view kVarExecutionReleased = "execution_released";
inline constexpr std::string_view kVarPRURL = "pr_url";

// A walk state for one tick of the strategy: loop, strategy, sensors and the role's logger.
// loopCtx is the context clean-ups run under (the tick's, not a step's), so that the
// checkout is still cleaned after the card's time ran out.
lifecycle::WalkState newWalkState(Loop& loop, const DataDrivenStrategy& strategy,
                                  const base::Context& loopCtx);

// Typed views. A value of another type than the handlers put there is a programming error
// and aborts.
Loop& loopFromWalk(const lifecycle::WalkState& st);
const base::Context& loopContextFromWalk(const lifecycle::WalkState& st);
const DataDrivenStrategy& strategyFromWalk(const lifecycle::WalkState& st);
// Null until a discover step set the card.
DiscoverResult* cardFromWalk(lifecycle::WalkState& st);
const DiscoverResult* cardFromWalk(const lifecycle::WalkState& st);
// Null until an agent (sensor) step stored its result.
const llmStageResult* llmResultFromWalk(const lifecycle::WalkState& st);
const sensorResults* sensorResultFromWalk(const lifecycle::WalkState& st);
// The git_cleanup variable; a no-op when unset.
CleanupFn gitCleanupFromWalk(const lifecycle::WalkState& st);

// The card, or "step %q (%s) requires a card but no prior discover step set one".
[[nodiscard]] base::Result<DiscoverResult*> requireCard(lifecycle::WalkState& st,
                                                        std::string_view stepName,
                                                        std::string_view kind);
[[nodiscard]] base::Result<DiscoverResult*> requireCard(lifecycle::WalkState& st,
                                                        const lifecycle::Step& step);

// "step misconfigured: <message>".
base::Error configError(std::string_view message);

// A text parameter: only a JSON string counts; nullopt otherwise.
std::optional<std::string> textParam(const lifecycle::Step& step, std::string_view key);
// A text parameter or `fallback` when absent, not text or empty.
std::string textParamOr(const lifecycle::Step& step, std::string_view key,
                        std::string_view fallback);
// A flag parameter: only a JSON boolean counts.
std::optional<bool> flagParam(const lifecycle::Step& step, std::string_view key);
// An object parameter; null when absent or not an object.
const base::json::Value* objectParam(const lifecycle::Step& step, std::string_view key);
// A list of texts: absent is empty; a list with a non-text element or any other value is a
// configError ("param '<key>' must contain only strings" / "... must be a list of strings").
[[nodiscard]] base::Result<std::vector<std::string>> paramStringList(const lifecycle::Step& step,
                                                                     std::string_view key);

// The stage configuration with a step's overrides, for the duration of the step: the
// handler works through strategy(), a copy of the role's strategy with the edited stage,
// which is also the loop's current strategy (the agent's run options read its tools) until
// the scope ends. Whatever way the step leaves (return, error, exception), the loop's
// current strategy is put back and the role's own stage was never changed.
class StageOverride {
 public:
  StageOverride(Loop& loop, const DataDrivenStrategy& base,
                const std::function<void(keldra::StageConfig&)>& edit);
  StageOverride(const StageOverride&) = delete;
  StageOverride& operator=(const StageOverride&) = delete;

  const DataDrivenStrategy& strategy() const { return *strategy_; }
  const keldra::StageConfig& config() const { return strategy_->config(); }

 private:
  std::shared_ptr<DataDrivenStrategy> strategy_;
  CurrentStrategyScope current_;
};

// The handler table of every kind, built once; CheckLifecycleHandlers (strategy.h) checks it.
const lifecycle::Handlers& LifecycleHandlers();

// Each family adds its kinds' handlers to the table (kind_*.cpp).
void registerSetupKinds(lifecycle::Handlers& h);   // discover, claim, git_setup
void registerAgentKinds(lifecycle::Handlers& h);   // llm, sensor
void registerCardKinds(lifecycle::Handlers& h);    // move_card, labels, wake_role, end, ...
void registerNoteKinds(lifecycle::Handlers& h);    // create_note, create_fix_cards
void registerMcpCallKind(lifecycle::Handlers& h);  // mcp_call
void registerBranchKind(lifecycle::Handlers& h);   // branch
void registerForgeKinds(lifecycle::Handlers& h);   // create_pr, merge_pr, post_pr_review, ...
void registerShipKind(lifecycle::Handlers& h);     // ship

}  // namespace harbinet::workloop
