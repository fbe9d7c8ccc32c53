// The walk through a lifecycle's steps and the choice of the next step.
#include "lifecycle/walker.h"

#include <fmt/format.h>

#include <optional>

#include "base/text.h"

namespace harbinet::lifecycle {

namespace {

using base::quote;

// Runs a list of named steps as a graph. Walk indexes the steps by name, then finds each step's
// kind and handler, calls the handler and gives its outcome to resolveNext, which answers with the
// next step, null for a normal end, or an error. The index points into the caller's list, which
// therefore has to stay in place during the walk. A handler's error or a missing decision can
// instead divert the walk to the step's on_failure target.
base::Result<StepIndex> indexSteps(std::span<const Step> steps) {
  StepIndex byName;
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    if (s.name.empty()) {
      return base::fail(fmt::format("lifecycle: step at index {} has empty name", i));
    }
    if (!byName.emplace(s.name, &s).second) {
      return base::fail("lifecycle: duplicate step name " + quote(s.name));
    }
  }
  return byName;
}

base::Result<const Step*> failureRoute(const Step& step, const StepIndex& byName) {
  auto it = byName.find(step.on_failure);
  if (it == byName.end()) {
    return base::fail(fmt::format("lifecycle: step {} on_failure {} doesn't exist",
                                  quote(step.name), quote(step.on_failure)));
  }
  return it->second;
}

// Runs the budget's cancel action when the walk returns.
struct BudgetGuard {
  // Stays empty until the budget starts, so a walk that ends during setup has nothing to cancel.
  std::optional<base::CancelFunc> cancel;
  ~BudgetGuard() {
    if (cancel) (*cancel)();
  }
};

}  // namespace

base::Result<const Step*> resolveNext(const Step& step, std::string_view decision,
                                      std::string_view nextOverride, const KindSchema& kind,
                                      const StepIndex& byName) {
  if (!nextOverride.empty()) {
    auto it = byName.find(nextOverride);
    if (it == byName.end()) {
      return base::fail(
          fmt::format("lifecycle: step {} handler asked for next {} which doesn't exist",
                      quote(step.name), quote(nextOverride)));
    }
    return it->second;
  }
  if (!decision.empty()) {
    // A decision without a matching branch is no error; it falls through to next. With branches
    // {"pass": "ship"} and next "fix", the decision "fail" leads to "fix".
    if (auto branch = step.branches.find(std::string(decision)); branch != step.branches.end()) {
      const std::string& target = branch->second;
      // An empty target ends the walk here, even if the step also has a next.
      if (target.empty()) return nullptr;
      auto it = byName.find(target);
      if (it == byName.end()) {
        return base::fail(fmt::format("lifecycle: step {} branch {} points to unknown step {}",
                                      quote(step.name), quote(decision), quote(target)));
      }
      return it->second;
    }
  }
  if (!step.next.empty()) {
    auto it = byName.find(step.next);
    if (it == byName.end()) {
      return base::fail(fmt::format("lifecycle: step {} next {} doesn't exist", quote(step.name),
                                    quote(step.next)));
    }
    return it->second;
  }
  // Reached only without a next: a terminal kind that names one carries on there.
  if (kind.Terminal) return nullptr;
  return base::fail(
      fmt::format("lifecycle: step {} ({}) has no next/branches and kind is not terminal",
                  quote(step.name), step.kind));
}

base::Status Walker::Walk(const base::Context& ctx, WalkState* state,
                          std::span<const Step> steps) const {
  if (steps.empty()) return base::fail("lifecycle: empty step list");
  if (state == nullptr) return base::fail("lifecycle: nil walk state");
  auto indexed = indexSteps(steps);
  if (!indexed) return base::fail(indexed.error());
  const StepIndex& byName = *indexed;

  const Step* current = &steps.front();
  bool inFailureRoute = false;
  bool budgetStarted = !state->StartWorkBudget;
  BudgetGuard budget;
  base::Context stepCtx = ctx;
  int executed = 0;

  while (current != nullptr) {
    const Step& step = *current;
    // Counted before the handler runs: the 64th execution still goes ahead, the 65th attempt
    // fails.
    if (++executed > MaxSteps) {
      return base::fail(fmt::format("lifecycle: exceeded MaxSteps={} (possible loop at {})",
                                    MaxSteps, quote(step.name)));
    }
    const KindSchema* kind = FindKind(step.kind);
    if (kind == nullptr) {
      return base::fail(
          fmt::format("lifecycle: unknown kind {} on step {}", quote(step.kind), quote(step.name)));
    }
    auto handler = handlers_.find(step.kind);
    if (handler == handlers_.end() || !handler->second) {
      return base::fail(fmt::format("lifecycle: no handler registered for kind {} (step {})",
                                    quote(step.kind), quote(step.name)));
    }
    // From the first non-setup step on, later steps run under the budget's context, including a
    // setup step that a loop comes back to.
    if (!budgetStarted && !IsSetupKind(step.kind)) {
      budgetStarted = true;
      base::ContextWithCancel work = state->StartWorkBudget(ctx);
      stepCtx = work.ctx;
      budget.cancel = work.cancel;
    }

    auto out = handler->second(stepCtx, *state, step);
    if (!out) {
      const base::Error& err = out.error();
      // Tested before on_failure, so that a sentinel is never routed or wrapped as a failure.
      if (IsSentinel(err)) return base::fail(err);
      // While inFailureRoute is set, the failing step is itself an on_failure target, and its own
      // on_failure is ignored.
      if (step.on_failure.empty() || inFailureRoute) {
        return base::fail(
            base::wrap(fmt::format("lifecycle: step {} ({})", quote(step.name), step.kind), err));
      }
      auto route = failureRoute(step, byName);
      if (!route) return base::fail(route.error());
      state->Variables[std::string(kLastErrorVar)] = err.message();
      inFailureRoute = true;
      current = *route;
      continue;
    }

    const StepOutcome& outcome = *out;
    if (!outcome.decision.empty()) {
      if (!kind->ProducesDecision) {
        return base::fail(fmt::format(
            "lifecycle: step {} ({}) returned decision {} but kind is not produces_decision",
            quote(step.name), step.kind, quote(outcome.decision)));
      }
      // A step without a decision leaves the earlier one standing.
      state->LastDecision = outcome.decision;
    }
    // With no decision, override or next, resolveNext could only report an error for this step, so
    // on_failure is taken as if the handler had failed. Inside a failure route the step falls
    // through to that error instead.
    if (kind->ProducesDecision && outcome.decision.empty() && outcome.next.empty() &&
        step.next.empty() && !kind->Terminal && !step.on_failure.empty() && !inFailureRoute) {
      auto route = failureRoute(step, byName);
      if (!route) return base::fail(route.error());
      state->Variables[std::string(kLastErrorVar)] =
          fmt::format("step {} ({}) produced no decision", quote(step.name), step.kind);
      inFailureRoute = true;
      current = *route;
      continue;
    }
    auto next = resolveNext(step, outcome.decision, outcome.next, *kind, byName);
    if (!next) return base::fail(next.error());
    // One completed step ends the failure route, so a later step may use its on_failure again; a
    // cycle through such routes is stopped by MaxSteps.
    inFailureRoute = false;
    current = *next;
  }
  return {};
}

}  // namespace harbinet::lifecycle
