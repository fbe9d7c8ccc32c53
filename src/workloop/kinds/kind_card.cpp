// The card kinds: "move_card", "apply_label", "remove_label", "wake_role", and the two that
// do nothing, "end" and "enable_auto_merge".
#include "base/text.h"
#include "lifecycle/walk_state.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship_steps.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// Checks the parameter first, then the card, then the failure book, and calls the platform only
// when all three allow it. Unlike failure routing, which merely logs a failed move, this step
// returns the error, including the one for a board that has no column of the target type.
base::Result<StepOutcome> moveCardStep(const base::Context& ctx, WalkState& st, const Step& step) {
  const std::string target = textParamOr(step, "to_column_type", "");
  if (target.empty()) return base::fail(configError("move_card requires param 'to_column_type'"));
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  Loop& loop = loopFromWalk(st);
  const DiscoverResult& c = **card;
  // A card the failure book holds back must not become discoverable again; "blocked" is
  // the one move that keeps it out of reach.
  if (loop.IsCardBlocked(c.CardID) && target != "blocked") {
    st.Logger.warn(
        "move_card skipped: card is force-blocked and target would make it discoverable again",
        {{"card_id", c.CardID}, {"to_column_type", target}});
    // The skip counts as success with no decision, so the walk continues as if the step had
    // nothing to do. A force-blocked card with target "done" ends here, while target "blocked"
    // goes on to the move.
    return StepOutcome{};
  }
  auto moved = moveCardToColumnType(ctx, loop, loop.Config().Keldra.WorkspaceSlug, c.BoardID,
                                    c.CardID, target);
  if (!moved) return base::fail(moved.error());
  return StepOutcome{};
}

// Only a missing parameter or card fails this step. An error from the platform is logged and
// swallowed, so a label that could not be added does not stop the walk.
base::Result<StepOutcome> applyLabelStep(const base::Context& ctx, WalkState& st,
                                         const Step& step) {
  const std::string label = textParamOr(step, "label", "");
  if (label.empty()) return base::fail(configError("apply_label requires param 'label'"));
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  if (auto added = addCardLabel(ctx, loopFromWalk(st), (*card)->BoardID, (*card)->CardID, label);
      !added) {
    st.Logger.warn("apply_label: failed to add label",
                   {{"label", label}, {"error", added.error()}});
  }
  return StepOutcome{};
}

// Has the same preconditions as apply_label, but removeLabel returns no status, so the step cannot
// report whether the label really went.
base::Result<StepOutcome> removeLabelStep(const base::Context& ctx, WalkState& st,
                                          const Step& step) {
  const std::string label = textParamOr(step, "label", "");
  if (label.empty()) return base::fail(configError("remove_label requires param 'label'"));
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  removeLabel(ctx, loopFromWalk(st), **card, label);
  return StepOutcome{};
}

// Needs no card, unlike the other working kinds here, and touches only the scheduler's idle state
// for the named roles.
base::Result<StepOutcome> wakeRoleStep(const base::Context&, WalkState& st, const Step& step) {
  auto roles = paramStringList(step, "roles");
  if (!roles || roles->empty()) {
    return base::fail(configError("wake_role requires param 'roles' (non-empty list of strings)"));
  }
  Loop& loop = loopFromWalk(st);
  // A loop without a scheduler has no idle state per role to reset; the step then succeeds without
  // effect.
  if (StrategyScheduler* scheduler = loop.Scheduler()) {
    for (const std::string& role : *roles) scheduler->ResetIdle(role);
  }
  return StepOutcome{};
}

// Reads neither parameters nor card, so a step of such a kind succeeds even when the walk holds no
// card.
base::Result<StepOutcome> nothing(const base::Context&, WalkState&, const Step&) {
  return StepOutcome{};
}

}  // namespace

// Each kind name maps to a function with the same signature, which is why the do-nothing kinds can
// share one handler.
void registerCardKinds(lifecycle::Handlers& h) {
  h["move_card"] = moveCardStep;
  h["apply_label"] = applyLabelStep;
  h["remove_label"] = removeLabelStep;
  h["wake_role"] = wakeRoleStep;
  h["end"] = nothing;
  // Auto-merge is the merge gate's business; the kind stays valid for older lifecycles.
  h["enable_auto_merge"] = nothing;
}

}  // namespace harbinet::workloop
