// A claimed card's run through a data-driven stage: claim, merged-PR shortcut, git set-up,
// agent stage, sensor gate, then the hand-over to the commit and post-action flows. Every way
// out leaves the card and its execution in a recorded state.
#include <fmt/format.h>

#include "forge/provider.h"
#include "git/manager.h"
#include "harness/registry.h"
#include "health/collector.h"
#include "workloop/agent/sessions.h"
#include "workloop/claim/claim.h"
#include "workloop/claim/failure_routing.h"
#include "workloop/loop/card_text.h"
#include "workloop/loop/loop.h"
#include "workloop/park/parking.h"
#include "workloop/prompts/budget_suspend.h"
#include "workloop/ship/ship_steps.h"
#include "workloop/stage/stage_flow.h"

namespace harbinet::workloop {

namespace {

// Protection is an extra: each unmet condition returns silently and a failed attempt is logged, so
// git set-up goes on in either case.
void ensureBranchProtectionIfConfigured(const base::Context& ctx, Loop& loop,
                                        const DiscoverResult& card, const std::string& dir) {
  if (!card.RequireBranchProtection || card.DefaultBranch.empty()) return;
  // An empty provider counts as "github"; a different name skips the step.
  if (!card.GitRepoProvider.empty() && card.GitRepoProvider != "github") return;
  if (!loop.Forge()) return;
  if (auto st = loop.Forge()->EnsureBranchProtection(ctx, dir, card.DefaultBranch); !st) {
    log::warn("branch protection setup failed (continuing tick)",
              {{"repo", card.GitRepoName}, {"branch", card.DefaultBranch}, {"error", st.error()}});
  }
}

// Ships a card whose pull request was merged outside the pipeline. nullopt: not taken.
std::optional<base::Status> mergedPRShortcut(const base::Context& ctx, const DataDrivenStrategy& s,
                                             Loop& loop, const DiscoverResult& card,
                                             const std::string& executionID) {
  const keldra::StageConfig& stage = s.config();
  // The order matters: the forge is tested for null before it is dereferenced, and the merge query
  // is not made for stages with another role.
  if (stage.claim.participant_role != "hero" || !loop.Forge() ||
      !isCardPRMerged(ctx, loop.Git(), *loop.Forge(), card)) {
    return std::nullopt;
  }
  // An empty string means nothing stands in the way; a reason sends the card back to the normal
  // flow.
  if (std::string reason = mergedPRShortcutBlocked(ctx, loop, card); !reason.empty()) {
    log::warn("merged PR shortcut blocked, falling through to normal flow",
              {{"reason", reason}, {"pr_url", card.PRURL}});
    return std::nullopt;
  }
  log::info("card has already-merged PR, shipping directly", {{"pr_url", card.PRURL}});
  // No branch of this run: ship keeps the one the card has on record.
  auto st =
      ship(ctx, loop, card, executionID, "", card.PRURL, stage.on_success.move_to_column_type, {});
  if (!st) {
    log::warn("direct ship of merged PR failed", {{"error", st.error()}});
    recordFailure(loop, "ship merged PR: " + st.error().message(), card.CardID);
    // Returned as an engaged optional, so tickCard stops with this error and does not start an
    // agent on a card whose pull request is already merged.
    return base::Status(base::fail(base::wrap("ship merged PR", st.error())));
  }
  if (loop.Scheduler()) {
    for (const std::string& role : stage.on_success.wake_roles) loop.Scheduler()->ResetIdle(role);
  }
  if (loop.Health()) loop.Health()->RecordSuccess();
  // tickCard returns straight after the shortcut, so the success has to be booked here: the
  // waiting roles woken, health updated and the card's failure count cleared.
  loop.ClearCardFailure(card.CardID);
  log::info("merged PR card shipped directly", {{"pr", card.PRURL}});
  return base::Status{};
}

// Fails the card in an orderly way: routing, clean-up, failure book.
void failCard(Loop& loop, const keldra::StageConfig& stage, const DiscoverResult& card,
              const std::string& executionID, const std::string& routed,
              const std::string& recorded, const CleanupFn& cleanup) {
  // The routed text goes to the card and its execution, the recorded one to the failure book. The
  // checkout is cleaned up in between, so callers must not run the clean-up again.
  failWithConfig(loop, stage, card, executionID, routed);
  cleanup();
  recordFailure(loop, recorded, card.CardID);
}

}  // namespace

// Has no clean-up to run, because gitSetupWithConfig undoes its own checkout before it returns an
// error.
base::Status handleGitFailure(Loop& loop, const keldra::StageConfig& stage,
                              const DiscoverResult& card, const std::string& executionID,
                              const base::Error& err) {
  failWithConfig(loop, stage, card, executionID, "git setup failed: " + err.message());
  recordFailure(loop, "git setup: " + err.message(), card.CardID);
  return base::fail(base::wrap(fmt::format("git setup ({})", stage.role), err));
}

// Opens the checkout, brings it to the branch the action asks for, wipes it, and returns it with a
// clean-up the caller must run. Git work uses setupCtx, while undo and clean-up use ctx, so an
// expired set-up timeout does not keep them from running.
base::Result<GitSetup> gitSetupWithConfig(const base::Context& ctx, const base::Context& setupCtx,
                                          const keldra::StageConfig& stage, Loop& loop,
                                          const DiscoverResult& card) {
  const std::string& action = stage.git.action;
  // A stage without git gets a default GitSetup, with no directory and no branch.
  if (action.empty() || action == "none") return GitSetup{};
  git::Manager& g = loop.Git();
  auto dir = g.CloneOrOpen(setupCtx, card.GitRepoURL, card.GitRepoName);
  if (!dir) return base::fail(base::wrap("git clone", dir.error()));
  ensureBranchProtectionIfConfigured(setupCtx, loop, card, *dir);
  GitSetup out{.repoDir = *dir};
  // Passes an empty branch name because none has been settled when set-up fails.
  auto undo = [&] { g.Cleanup(ctx, *dir, "", card.DefaultBranch); };
  if (action == "create_branch") {
    // A card with a pull request already goes on with that pull request's branch: a title
    // edited since the first ship must not lead to a new branch no review would see.
    std::string name = !card.PRURL.empty() && !card.PRBranch.empty()
                           ? card.PRBranch
                           : sanitizeBranch(card.CardID, stage.git.branch_prefix + card.Title);
    // The integration branch is the base only if the stage asks for it and the card has one; a
    // card without one falls back to its default branch.
    std::string base = stage.git.base_ref == "integration_branch" && !card.IntegrationBranch.empty()
                           ? card.IntegrationBranch
                           : card.DefaultBranch;
    auto created = g.CreateBranch(setupCtx, *dir, name, base);
    if (!created) {
      undo();
      return base::fail(base::wrap("git branch", created.error()));
    }
    // Takes the name the git manager reports rather than the one asked for, since commit and
    // clean-up must act on the actual branch.
    out.branch = created->branch;
    out.branchRecovered = created->recovered;
    // A branch that was not recovered carries no earlier work, so sessions from a former run are
    // dropped and the agent starts anew.
    if (!created->recovered && loop.Sessions()) {
      loop.Sessions()->Clear(loop.AgentID(), card.CardID);
    }
  } else if (action == "checkout_pr_branch") {
    out.branch = card.PRBranch;
    // A card without a PR branch skips the checkout and leaves out.branch empty.
    if (!out.branch.empty()) {
      if (auto st = g.CheckoutBranch(setupCtx, *dir, out.branch); !st) {
        log::warn("could not checkout PR branch, reviewing default branch",
                  {{"pr_branch", card.PRBranch},
                   {"default_branch", card.DefaultBranch},
                   {"role", stage.role},
                   {"error", st.error()}});
        // A failed checkout is not fatal here. The branch is set to the default one so that later
        // steps and the clean-up do not name a branch that was not checked out.
        out.branch = card.DefaultBranch;
      }
    }
  } else if (action == "checkout_integration_head") {
    // Unlike the PR branch there is no fallback, so a failure undoes the checkout and ends set-up.
    if (auto st = g.CheckoutIntegrationHead(setupCtx, *dir, card.DefaultBranch); !st) {
      undo();
      return base::fail(base::wrap("git checkout integration head", st.error()));
    }
    out.branch = card.DefaultBranch;
  }
  // Comes after the branch is chosen, so that the head it wipes to is the one the stage will work
  // on.
  if (auto st = g.WipeToHead(setupCtx, *dir); !st) {
    undo();
    return base::fail(base::wrap("git wipe-to-head", st.error()));
  }
  // Runs long after this function has returned, so all but the git manager is captured by value.
  // The manager is a reference from the loop, which must outlive the closure.
  out.cleanup = [&g, ctx, dir = *dir, branch = out.branch, def = card.DefaultBranch] {
    g.Cleanup(ctx, dir, branch, def);
  };
  return out;
}

// Runs the sensors in configured order and folds them into one verdict. An empty optional means
// there was no gate to apply; an error means a sensor could not be evaluated, which is different
// from a sensor that did not pass.
base::Result<std::optional<sensorResults>> runSensors(const base::Context& ctx,
                                                      const DataDrivenStrategy& s,
                                                      const DiscoverResult& card,
                                                      const std::string& executionID,
                                                      const std::string& dir) {
  const auto& defs = s.config().sensors;
  if (defs.empty()) return std::nullopt;
  if (!s.sensors()) {
    log::warn("sensors configured but no registry available", {{"role", s.Name()}});
    return std::nullopt;
  }
  sensorResults out;
  std::string passDecision, failDecision;
  std::vector<std::string> summaries;
  for (const keldra::SensorDef& def : defs) {
    // Set before the sensor is built, so a mapping counts even if its sensor is then skipped or
    // passes.
    if (!def.on_fail.empty()) out.hasFailureMapping = true;
    auto sensor = s.sensors()->Build(def.name, def.config);
    if (!sensor) {
      log::warn("failed to build sensor, skipping",
                {{"sensor", def.name}, {"error", sensor.error()}});
      // A sensor that cannot be built adds neither a summary nor a verdict, and the others still
      // run.
      continue;
    }
    auto result = (*sensor)->Evaluate(ctx, {.WorkingDir = dir,
                                            .CardID = card.CardID,
                                            .ExecutionID = executionID,
                                            .PRBranch = card.PRBranch});
    if (!result) return base::fail(base::wrap("sensor " + def.name, result.error()));
    summaries.push_back(def.name + ": " + result->Summary);
    if (result->Passed) {
      // Among passing sensors the last decision that is not empty wins.
      if (!def.on_pass.empty()) passDecision = def.on_pass;
      continue;
    }
    out.allPassed = false;
    // Among failing sensors the first decision that is not empty wins. If the first failure has no
    // on_fail and the second has "rework", the result is "rework".
    if (failDecision.empty()) failDecision = def.on_fail;
    for (const harness::Finding& f : result->Findings) {
      std::string where = f.Line > 0 ? fmt::format("{}:{}", f.File, f.Line) : f.File;
      if (!out.findings.empty()) out.findings += "\n";
      out.findings += fmt::format("[{}] {} {}: {}", f.Severity, def.name, where, f.Message);
    }
  }
  for (size_t i = 0; i < summaries.size(); ++i) {
    out.summary += (i ? "; " : "") + summaries[i];
  }
  // One failure is enough to discard the decisions of the sensors that passed.
  out.decision = out.allPassed ? passDecision : failDecision;
  return std::optional<sensorResults>(std::move(out));
}

// Takes the card from claim to finishStage. The claim, the merged-PR shortcut and git set-up share
// one short timeout; the agent then gets the card's own deadline. After set-up, each early return
// must either clean up the checkout or leave that to the code that parked or suspended the card.
base::Status DataDrivenStrategy::tickCard(const base::Context& ctx, const base::Context&,
                                          Loop& loop, const DiscoverResult& card) {
  const keldra::StageConfig& stage = config_;
  auto [setupCtx, cancelSetup] = base::with_timeout(ctx, kSetupTimeout);
  auto claimed = claimWithConfig(setupCtx, loop, card);
  if (!claimed) {
    std::string msg = fmt::format("claim ({}) card {}", stage.role, card.CardID);
    // No execution exists yet, so there is nothing to route; the failure is booked and returned.
    recordFailure(loop, msg + ": " + claimed.error().message(), card.CardID);
    return base::fail(base::wrap(msg, claimed.error()));
  }
  // Kept as a local declared before costReport, which holds a reference to it and is destroyed
  // first.
  const std::string executionID = *claimed;
  telemetry::Logger logger = log::with({{"card_id", card.CardID},
                                        {"board_id", card.BoardID},
                                        {"role", stage.role},
                                        {"execution_id", executionID}});
  logger.info("card claimed");
  // Whatever way the card leaves, the execution carries what the agent runs cost; the
  // report has a deadline of its own so that a stopped or timed-out tick still sends it.
  struct CostReport {
    Loop& loop;
    const std::string& id;
    ~CostReport() {
      auto [c, cancel] = base::with_timeout(base::Context::background(), kRoutingStepTimeout);
      loop.reportCost(c, id);
    }
  } costReport{loop, executionID};

  // Tried before git set-up, so a card shipped this way leaves no checkout to clean up.
  if (auto shipped = mergedPRShortcut(setupCtx, *this, loop, card, executionID)) return *shipped;

  auto setup = gitSetupWithConfig(ctx, setupCtx, stage, loop, card);
  if (!setup) return handleGitFailure(loop, stage, card, executionID, setup.error());
  const GitSetup& git = *setup;

  // Derived from ctx and not from setupCtx, whose short timeout would otherwise cut the agent off.
  auto [stageCtx, cancelStage] = loop.CardDeadline(ctx);
  std::optional<llmStageResult> result;
  // A stage without an agent leaves result empty and goes straight to finishStage.
  if (stage.llm.enabled) {
    auto ran = executeLLM(ctx, stageCtx, *this, loop, card, executionID, git.repoDir, git.cleanup);
    if (!ran) {
      base::Error err = ran.error();
      // A run cut short by the card's deadline or by a forced stop says so on the
      // execution, not only how the killed program exited.
      if (auto why = stageCtx.err()) {
        err = base::wrap(fmt::format("agent run cut short ({})", why->message()), err);
      }
      bool decided = false;
      if (base::as<budgetSuspendError>(err) && stage.git.action == "create_branch") {
        // Three outcomes: true means the work is suspended and the tick ends without a failure;
        // false fails the card with the original error; an error takes the original's place and
        // fails the card. The last two set decided, so salvage is not tried for them.
        auto suspended =
            checkpointAndSuspend(ctx, loop, *this, card, git.repoDir, git.branchRecovered, err);
        if (suspended && *suspended) return {};
        if (!suspended) err = suspended.error();
        decided = true;
      }
      if (!decided && salvageCommittedImplement(
                          ctx, *this, loop, card, executionID, git.repoDir, git.branch,
                          git.branchRecovered, loop.Account().lastTurnTokens() == 0, err, logger)) {
        // Salvaged work counts as a success, so neither failCard nor an error follows.
        if (loop.Health()) loop.Health()->RecordSuccess();
        return {};
      }
      failCard(loop, stage, card, executionID,
               fmt::format("{} failed: {}", stage.llm.stage, err.message()),
               fmt::format("{}: {}", stage.llm.stage, err.message()), git.cleanup);
      return base::fail(base::wrap(stage.llm.stage, err));
    }
    result = std::move(*ran);
    if (result->implResult && result->implResult->Status == "awaiting_approval") {
      logger.info("tick ended early: card parked awaiting approval (non-failure)",
                  {{"approval_id", result->implResult->ApprovalID}});
      // The clean-up is not called here: handleApproval gave it to parkForApproval together with
      // the card.
      return {};
    }
    if (result->implResult && result->implResult->Status == "blocked") {
      const std::string& summary = result->implResult->Summary;
      // A parked card is cleaned up here, while failCard does its own clean-up. Both ways return
      // success, as the block is already recorded and the tick itself worked.
      if (parkForBlocked(loop, *this, card, executionID, summary)) {
        git.cleanup();
      } else {
        failCard(loop, stage, card, executionID, "blocked: " + summary, "blocked: " + summary,
                 git.cleanup);
      }
      return {};
    }
    // Handled before finishStage, so a stage that had no prompt passes no sensors and makes no
    // commit.
    if (result->decision == "no_prompt") {
      skipNoPromptStage(loop, card, executionID);
      git.cleanup();
      return {};
    }
  }

  return finishStage(ctx, stageCtx, *this, loop, card, executionID, git, std::move(result), logger);
}

// The common end of tickCard and resumeApprovedCard: sensor gate, commit where the stage writes
// code, then the post action. The git set-up stays with the caller, but its clean-up is run from
// here, by failCard or by the post action.
base::Status finishStage(const base::Context& ctx, const base::Context& stageCtx,
                         const DataDrivenStrategy& s, Loop& loop, const DiscoverResult& card,
                         const std::string& executionID, const GitSetup& git,
                         std::optional<llmStageResult> result, const telemetry::Logger& logger) {
  const keldra::StageConfig& stage = s.config();
  std::optional<sensorResults> sensed;
  if (!stage.sensors.empty()) {
    auto ran = runSensors(stageCtx, s, card, executionID, git.repoDir);
    if (!ran) {
      failCard(loop, stage, card, executionID, "sensors failed: " + ran.error().message(),
               "sensors: " + ran.error().message(), git.cleanup);
      return base::fail(base::wrap("sensors", ran.error()));
    }
    sensed = std::move(*ran);
    // A failed gate stops the card only if no sensor has an on_fail decision. With at least one
    // mapping the run goes on and the verdict travels to the post action in sensed.
    if (sensed && !sensed->allPassed && !sensed->hasFailureMapping) {
      if (!sensed->findings.empty()) {
        // The note is an extra: if it cannot be written, a warning is logged and the card fails
        // all the same.
        auto st = loop.Client().CreateReviewNote(stageCtx, loop.Config().Keldra.WorkspaceSlug,
                                                 card.BoardID, card.CardID, "sensor_fail",
                                                 sensed->findings);
        if (!st) logger.warn("failed to create sensor findings note", {{"error", st.error()}});
      }
      failCard(loop, stage, card, executionID, "sensor gate failed: " + sensed->summary,
               "sensor gate: " + sensed->summary, git.cleanup);
      // The gate did its work and the failure is booked, so the tick returns success.
      return {};
    }
  }

  // A documentation stage with nothing to document has no commit to make; the post actions
  // finish it as documented, without counting a no-change failure.
  const bool nothingDocumented =
      result && result->docResult && result->docResult->Status == "skipped";
  if (stage.git.action == "create_branch" && stage.llm.enabled && !nothingDocumented &&
      stage.llm.EffectivePostProcessKind() == keldra::kPostProcessWritesCode) {
    // The commit flow writes how the card ended into the result (a duplicate closed, a card
    // parked) for the steps that read it afterwards.
    llmStageResult none;
    // Both arms of the conditional are lvalues of one type, so the commit flow gets result itself
    // and not a copy.
    auto finished =
        gitCommitAndPush(ctx, stageCtx, s, loop, card, executionID, git.repoDir, git.branch,
                         git.branchRecovered, git.cleanup, logger, result ? *result : none);
    if (!finished) return base::fail(finished.error());
    // True ends the stage without a post action; false goes on to it, also when there was nothing
    // to commit.
    if (*finished) return {};
  }
  return postActionWithConfig(ctx, stageCtx, s, loop, card, executionID, git.repoDir, git.branch,
                              result, sensed, git.cleanup, logger);
}

}  // namespace harbinet::workloop
