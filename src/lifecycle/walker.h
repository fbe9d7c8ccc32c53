// The walker: runs one card's lifecycle, a small graph of named steps, from its first step
// until a terminal step, an empty branch target, an error or a sentinel ends it.
//
//   lifecycle::Walker walker(handlers);
//   lifecycle::WalkState state;
//   base::Status st = walker.Walk(ctx, &state, stage.lifecycle);
//   if (!st && base::is(st.error(), lifecycle::noWorkError)) ...  // nothing to do
//
// The next step comes, in this order, from the handler's override, the step's branch for
// the decision, its `next`, or the end of the walk after a terminal kind. A failing step
// with `on_failure` goes there with the variable "last_error" set; a failure inside that
// route fails the walk (one level only). Loops are allowed and bounded by MaxSteps.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lifecycle/kinds.h"
#include "lifecycle/walk_state.h"

namespace harbinet::lifecycle {

// Step executions per walk, revisits counted.
inline constexpr int MaxSteps = 64;

using StepIndex = std::map<std::string, const Step*, std::less<>>;

// The step after `step`; null ends the walk. Errors name the step and the missing target.
[[nodiscard]] base::Result<const Step*> resolveNext(const Step& step, std::string_view decision,
                                                    std::string_view nextOverride,
                                                    const KindSchema& kind,
                                                    const StepIndex& byName);

class Walker {
 public:
  // handlers must outlive the walker.
  explicit Walker(const Handlers& handlers) : handlers_(handlers) {}

  // No error: the walk reached its end. The sentinels come back unchanged; every other
  // failure reads "lifecycle: ...".
  [[nodiscard]] base::Status Walk(const base::Context& ctx, WalkState* state,
                                  std::span<const Step> steps) const;

 private:
  const Handlers& handlers_;
};

}  // namespace harbinet::lifecycle
