// The "ship" kind: the card's branch and pull request recorded, its execution completed and
// the card moved on, as the fixed stage flow ships.
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/ship/ship.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

base::Result<StepOutcome> shipStep(const base::Context& ctx, WalkState& st, const Step& step) {
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  auto shipped = ship(ctx, loopFromWalk(st), **card, st.ExecutionID, st.Branch, (*card)->PRURL,
                      textParamOr(step, "to_column_type", "review"), {});
  if (!shipped) return base::fail(shipped.error());
  st.Variables[std::string(kVarExecutionReleased)] = true;
  return StepOutcome{};
}

}  // namespace

void registerShipKind(lifecycle::Handlers& h) { h["ship"] = shipStep; }

}  // namespace harbinet::workloop
