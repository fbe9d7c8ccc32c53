// The setup kinds, which run before the stage's work budget starts: "discover" finds the
// card in hand, "claim" takes it (behind the budget gate), "git_setup" prepares its checkout.
#include <fmt/format.h>

#include <mutex>
#include <set>

#include "base/text.h"
#include "keldra/client.h"
#include "lifecycle/walk_state.h"
#include "workloop/kinds/walk_access.h"
#include "workloop/loop/loop.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

namespace {

using lifecycle::Step;
using lifecycle::StepOutcome;
using lifecycle::WalkState;

// A limit in bytes, not characters, so titles in multi-byte text are cut after fewer letters.
constexpr size_t kLoggedTitleBytes = 60;

// A title of exactly 60 bytes is kept whole; one of 61 is cut with a limit of 60 and gets "..."
// appended, which comes on top of the limit.
std::string shortTitle(std::string_view title) {
  if (title.size() <= kLoggedTitleBytes) return std::string(title);
  return std::string(base::truncate_bytes(title, kLoggedTitleBytes)) + "...";
}

// Puts the found card into the walk, where the later steps look for it, so it has to run before
// claim and git_setup.
base::Result<StepOutcome> discoverStep(const base::Context& ctx, WalkState& st, const Step&) {
  Loop& loop = loopFromWalk(st);
  const DataDrivenStrategy& s = strategyFromWalk(st);
  auto found = s.discoverWithConfig(ctx, loop);
  // Runs before the result is checked, so the cost of a failed or empty search is counted as well.
  loop.AccumulateDiscoverCost();
  if (!found) return base::fail(found.error());
  // The tick treats this error as an idle round: it lengthens the back-off and records a skip, not
  // a failure.
  if (found->empty()) return base::fail(lifecycle::noWorkError);
  st.Card = *found;
  const DiscoverResult& card = *found;
  // This routing lives on the loop, not in the walk, and TickEnd clears it when the tick ends so
  // it does not carry over to the next card.
  loop.SetCardRouting(card.AssignmentLLM.value_or(keldra::AssignmentLLM{}), card.BudgetUSDOverride);
  // Later lines from this logger carry the card's id and short title; the full title is logged
  // once, below.
  st.Logger = st.Logger.with({{"card_id", card.CardID}, {"title", shortTitle(card.Title)}});
  st.Logger.info("reserved card",
                 {{"card_id", card.CardID}, {"title", card.Title}, {"role", s.Name()}});
  return StepOutcome{};
}

// Warns once per role and step name for the life of the process.
void warnMissingPipelineRole(const std::string& role, const std::string& stepName) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>> warned;
  {
    // The lock covers only the set, which is shared across calls; the block closes before the
    // warning is written.
    std::lock_guard lock(mu);
    if (!warned.emplace(role, stepName).second) return;
  }
  log::warn("claim step missing pipeline_role param", {{"role", role}, {"step", stepName}});
}

// Checks the budget before claiming, so a refused card never gets an execution id from this step.
base::Result<StepOutcome> claimStep(const base::Context& ctx, WalkState& st, const Step& step) {
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  Loop& loop = loopFromWalk(st);
  const DataDrivenStrategy& s = strategyFromWalk(st);
  // Step params override the stage's claim settings only when non-empty. The claim below has to go
  // through scope.strategy(), since s does not go through these overrides.
  StageOverride scope(loop, s, [&](keldra::StageConfig& c) {
    if (auto v = textParam(step, "participant_role"); v && !v->empty())
      c.claim.participant_role = *v;
    if (auto v = textParam(step, "execution_action"); v && !v->empty())
      c.claim.execution_action = *v;
    if (auto v = textParam(step, "pipeline_role"); v && !v->empty()) c.claim.pipeline_role = *v;
  });
  if (scope.config().claim.pipeline_role.empty()) warnMissingPipelineRole(s.Name(), step.name);
  // Spending is gated here as in the fixed flow: not knowing the budget, or an exhausted
  // one, means no claim; a card the platform reserved for this agent is given back.
  if (!s.budgetAllows(ctx, loop, **card)) {
    s.releaseCard(ctx, loop, **card, "budget");
    // The wrapped noWorkError is still recognised by the tick, so a budget refusal counts as idle
    // and not as a card failure.
    return base::fail(base::wrap("budget gate refused the card", lifecycle::noWorkError));
  }
  auto claimed = scope.strategy().claimWithConfig(ctx, loop, **card);
  if (!claimed) return base::fail(claimed.error());
  // From here on the tick has an execution to close and to report cost against; both are skipped
  // while the id is empty.
  st.ExecutionID = *claimed;
  st.Logger = st.Logger.with({{"execution_id", st.ExecutionID}});
  st.Logger.info("card claimed", {{"participant_role", scope.config().claim.participant_role}});
  return StepOutcome{};
}

base::Result<StepOutcome> gitSetupStep(const base::Context& ctx, WalkState& st, const Step& step) {
  auto card = requireCard(st, step);
  if (!card) return base::fail(card.error());
  Loop& loop = loopFromWalk(st);
  StageOverride scope(loop, strategyFromWalk(st), [&](keldra::StageConfig& c) {
    if (auto v = textParam(step, "action"); v && !v->empty()) c.git.action = *v;
    // An empty branch_prefix is accepted and clears the stage's prefix, whereas an empty action or
    // base_ref leaves the stage's value.
    if (auto v = textParam(step, "branch_prefix"); v) c.git.branch_prefix = *v;
    if (auto v = textParam(step, "base_ref"); v && !v->empty()) c.git.base_ref = *v;
    if (auto v = flagParam(step, "create_pr")) c.git.create_pr = *v;
    if (auto v = flagParam(step, "force_push_on_rework")) c.git.force_push_on_rework = *v;
  });
  auto setup = gitSetupWithConfig(loopContextFromWalk(st), ctx, scope.config(), loop, **card);
  if (!setup) return base::fail(setup.error());
  // create_pr, a direct merge_pr and post_pr_review refuse to run while RepoDir is empty.
  st.RepoDir = setup->repoDir;
  st.Branch = setup->branch;
  st.Variables[std::string(kVarBranchRecovered)] = setup->branchRecovered;
  // Kept in the walk so that the tick can run the cleanup if a later step fails.
  st.Variables[std::string(kVarGitCleanup)] = setup->cleanup;
  if (!setup->branch.empty()) {
    const DiscoverResult& c = **card;
    auto st2 = loop.Client().UpdateCard(ctx, loop.Config().Keldra.WorkspaceSlug, c.BoardID,
                                        c.CardID, {{"branch_name", setup->branch}});
    // Only a warning, because the walk already holds the branch in st.Branch and can go on without
    // the card's copy.
    if (!st2) {
      log::warn("failed to persist branch_name to card (non-fatal)",
                {{"card_id", c.CardID}, {"branch", setup->branch}, {"error", st2.error()}});
    }
  }
  return StepOutcome{};
}

}  // namespace

void registerSetupKinds(lifecycle::Handlers& h) {
  h["discover"] = discoverStep;
  h["claim"] = claimStep;
  h["git_setup"] = gitSetupStep;
}

}  // namespace harbinet::workloop
