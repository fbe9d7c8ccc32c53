// What the steps of one walk share, the handlers that do the steps' work, and the three
// ways a handler stops a walk without it being a failure.
//
// The walker knows nothing of cards: the loop, the strategy, the card and the agent's result
// are opaque values here, put in and read back by the handlers (src/workloop/kinds/).
//
//   lifecycle::Handlers handlers;
//   handlers["end"] = [](const base::Context&, lifecycle::WalkState&,
//                        const lifecycle::Step&) -> base::Result<lifecycle::StepOutcome> {
//     return lifecycle::StepOutcome{};
//   };
//   if (auto st = lifecycle::CheckHandlers(handlers); !st) ...  // a kind without a handler
#pragma once

#include <any>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "keldra/pipeline.h"
#include "telemetry/logger.h"

namespace harbinet::lifecycle {

using Step = keldra::LifecycleStep;

// The walk state's variables written by the walker itself.
inline constexpr std::string_view kLastErrorVar = "last_error";

struct WalkState {
  std::any Loop{};
  std::any Strategy{};
  std::any Sensors{};
  std::any Card{};
  std::string ExecutionID{};
  std::string RepoDir{};
  std::string Branch{};
  // Written by the walker: the last non-empty decision of a step.
  std::string LastDecision{};
  std::any LLMResult{};
  std::string LLMRawOutput{};
  std::any SensorResult{};
  std::map<std::string, std::any, std::less<>> Variables{};
  // Starts the stage's work budget from the walk's context; called at most once per walk,
  // at the first step that is not a setup step. Empty: the budget counts as started.
  std::function<base::ContextWithCancel(const base::Context&)> StartWorkBudget{};
  telemetry::Logger Logger = log::logger();

  // The variable's value when it is text; "" otherwise.
  std::string GetString(std::string_view key) const;
  // The variable's value when it is a flag; false otherwise.
  bool GetFlag(std::string_view key) const;
};

// A handler's answer: a decision (only kinds that produce decisions may give one) and the
// name of the step to go to instead of the step's own routing. Both may be empty.
struct StepOutcome {
  std::string decision{};
  std::string next{};
};

using Handler =
    std::function<base::Result<StepOutcome>(const base::Context&, WalkState&, const Step&)>;
using Handlers = std::map<std::string, Handler, std::less<>>;

// Fails with "lifecycle: kind %q has no registered handler" for the first kind of the
// registry that the table leaves without a handler.
[[nodiscard]] base::Status CheckHandlers(const Handlers& handlers);

// The sentinels: found with base::is through wraps; the walker returns them unchanged.
// Discovery found no card.
extern const base::Error noWorkError;
// The card was checkpointed and parked for budget; it resumes later.
extern const base::Error suspendedError;
// The stage's work was shipped by the salvage path.
extern const base::Error salvagedError;

// Whether err is (or wraps) one of the three sentinels.
bool IsSentinel(const base::Error& err);

}  // namespace harbinet::lifecycle
