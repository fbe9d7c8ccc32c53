// The cycle of loop mode: read the board's loop, seed, check the rails, probe readiness,
// run one iteration, then wait.
#include "workloop/loopmode/loop_run.h"

#include <fmt/format.h>
#include <algorithm>

#include "base/duration.h"
#include "keldra/loop_errors.h"
#include "telemetry/logger.h"
#include "workloop/loopmode/mcp_surface.h"

namespace harbinet::workloop {

namespace {

// Runs one board's loop until a limit, a completion signal, an error or cancellation ends it. Each
// pass fetches the board's settings afresh, then goes through the disabled check, the seeding, the
// stop limits, the readiness probe and at last one agent session. Steps report back through an
// optional status: empty sends control round the cycle again, a value becomes the result of the
// run. The counters and the spend live in the LoopRun object, so a step's decision depends on what
// earlier passes left there. Seeding has to come before the limits, because the budget check
// compares the seeded spend.
constexpr auto kFirstIdleWait = std::chrono::seconds(30);
constexpr auto kLaterIdleWait = std::chrono::seconds(60);
constexpr std::string_view kAlwaysRun = "always_run";

// These words name a price class, not a model. iterate passes them on as the routing tier and does
// not accept one as the final model name.
bool isTier(std::string_view model) {
  return model == "low" || model == "mid" || model == "premium";
}

std::string durationText(base::Duration d) { return base::format_duration(d); }

}  // namespace

// Every call builds its own LoopRun, so streaks, counters and the warn-once flags start from zero
// with each Run.
base::Status LoopMode::Run(const base::Context& ctx) const { return LoopRun(*this, ctx).run(); }

base::Status LoopRun::run() {
  for (;;) {
    // Read again on every pass, so a changed budget, delay or policy takes effect from the next
    // pass on, not in the middle of an iteration.
    auto loop = m_.client->GetBoardLoop(ctx_, m_.workspaceSlug, m_.boardID);
    if (!loop) {
      // A fetch that fails while the context is done counts as a normal end, not as an error. Any
      // other fetch failure ends the run at once; there is no retry here.
      if (ctx_.done()) return {};
      return base::fail(base::wrap("loop mode", loop.error()));
    }
    if (!loop->enabled) {
      if (auto done = handleDisabled(*loop)) return *done;
      continue;
    }
    if (!seeded_) seed(*loop);
    if (auto done = railsBefore(*loop)) return *done;
    std::optional<base::Status> ended;
    if (parkOnReadiness(*loop, ended)) {
      if (ended) return *ended;
      continue;
    }
    if (auto done = iterate(*loop)) return *done;
  }
}

std::optional<base::Status> LoopRun::handleDisabled(const keldra::BoardLoopConfig& loop) {
  const std::string reason = loop.disabled_reason.value_or("");
  if (!m_.keepAlive) {
    log::info("loop disabled", {{"board_id", m_.boardID}, {"reason", reason}});
    spendRecap(loop);
    return base::Status{};
  }
  ++idleCycles_;
  // The first idle check comes after 30 seconds, each later one in the same idle spell after 60. A
  // finished park or iteration sets idleCycles_ back to 0, so the next spell starts with the short
  // wait.
  const base::Duration next =
      idleCycles_ == 1 ? base::Duration(kFirstIdleWait) : base::Duration(kLaterIdleWait);
  const std::string shown = reason.empty() ? "loop disabled on the board" : reason;
  log::info("loop mode: idle — waiting for the loop to be re-enabled",
            {{"board_id", m_.boardID},
             {"reason", shown},
             {"idle_cycles", idleCycles_},
             {"next_check_in", durationText(next)}});
  heartbeat("idle_waiting", shown);
  // The one wait that passes the wake signal on, so re-enabling need not sit out the full
  // interval. Woken and Elapsed are treated alike: both lead to a fresh read of the board.
  if (wait(next, m_.wake) == LoopWaitEnd::Canceled) {
    spendRecap(loop);
    return base::Status{};
  }
  // Has the next enabled pass read the history again, since the platform's record may have changed
  // while the loop was off.
  seeded_ = false;
  return std::nullopt;
}

void LoopRun::seed(const keldra::BoardLoopConfig& loop) {
  auto history = m_.client->GetLoopHistory(ctx_, m_.workspaceSlug, m_.boardID);
  if (history) {
    // Numbering carries on from earlier runs: with 12 recorded iterations, the first one here is 0
    // + 12 + 1 = 13.
    offset_ = history->iteration_count;
    spent_ = history->spent_usd;
    log::info("loop mode: continuity seeded",
              {{"board_id", m_.boardID},
               {"prior_iterations", history->iteration_count},
               {"spent_usd_since_epoch", history->spent_usd},
               {"budget_epoch", history->budget_epoch.value_or("")}});
  } else {
    log::warn(
        "loop mode: continuity seed unavailable — zero-seeding (iteration numbers restart, spent "
        "restarts)",
        {{"board_id", m_.boardID}, {"error", history.error()}});
  }

  // The off switch needs three things: the board grants it, this identity may call it, and the MCP
  // server serves it. They are tested in that order and the first gap is the one logged. None of
  // them stops the loop; the last test starts the server process, so it runs only when the cheaper
  // two have passed.
  const bool granted = std::ranges::find(loop.tools, kOffSwitchTool) != loop.tools.end();
  if (!granted) {
    log::warn(
        "loop mode: the board's tool allowlist does not grant mcp__keldra__set_board_loop — the "
        "loop cannot self-disable, so a safety rail (max_iterations or budget_usd) will be the "
        "only stop",
        {{"board_id", m_.boardID}, {"granted_tools", static_cast<int64_t>(loop.tools.size())}});
  } else if (offSwitchCallable()) {
    warnUnservedOffSwitch(ctx_, m_.cfg.LLM.MCPConfigPath, m_.boardID);
  } else {
    log::warn(
        "loop mode: mcp__keldra__set_board_loop is allowlisted but NOT callable by this session's "
        "identity — the loop cannot self-disable, so a safety rail (max_iterations or budget_usd) "
        "will be the only stop",
        {{"board_id", m_.boardID}});
  }
}

// The first limit that applies decides the recorded reason, and the completion query is searched
// only when neither number has been reached. iterations_ counts this run alone, while spent_ also
// holds the seeded history, so the budget spans runs and max_iterations does not.
std::optional<base::Status> LoopRun::railsBefore(const keldra::BoardLoopConfig& loop) {
  std::optional<base::Status> done;
  if (iterations_ >= loop.max_iterations) {
    // Reaching the limit is enough: with max_iterations 3, the pass after the third iteration
    // stops here.
    done = persistDisabledState(
        fmt::format("max_iterations reached ({})", loop.max_iterations),
        keldra::BoardLoopStructuredReason{.Code = "max_iterations_reached",
                                          .Params = {{"max_iterations", loop.max_iterations}}});
  } else if (spent_ >= loop.budget_usd) {
    // Beyond this check spent_ is below the budget, which is why iterate can take the difference
    // as a session cap above zero.
    done = persistDisabledState(
        fmt::format("budget_usd exhausted (${:.2f} of ${:.2f})", spent_, loop.budget_usd),
        keldra::BoardLoopStructuredReason{
            .Code = "budget_exhausted",
            .Params = {{"budget_usd", loop.budget_usd}, {"spent_usd", spent_}}});
  } else if (loop.completion_query) {
    bool probeOK = false;
    if (completionQuerySatisfied(*loop.completion_query, probeOK)) {
      done = persistDisabledState(fmt::format("run complete: completion_query returned 0 ({})",
                                              loop.completion_query->label),
                                  std::nullopt);
    }
  }
  if (done) spendRecap(loop);
  return done;
}

bool LoopRun::parkOnReadiness(const keldra::BoardLoopConfig& loop,
                              std::optional<base::Status>& ended) {
  // Under always_run the platform is not asked at all. readinessUnsupported_ stays set for the
  // rest of the run, so an old backend is asked, and warned about, once.
  if (loop.starvation_policy == kAlwaysRun || readinessUnsupported_) return false;
  auto readiness = m_.client->GetLoopReadiness(ctx_, m_.workspaceSlug, m_.boardID);
  if (!readiness) {
    if (base::is(readiness.error(), keldra::ErrLoopReadinessUnsupported)) {
      log::warn("loop mode: backend does not serve /loop/readiness — falling back to always_run",
                {{"board_id", m_.boardID}});
      readinessUnsupported_ = true;
    } else {
      // Any other error affects this pass only: the iteration runs, and the next pass probes
      // again.
      log::warn("loop mode: readiness probe failed — running the iteration anyway",
                {{"board_id", m_.boardID}, {"error", readiness.error()}});
    }
    return false;
  }
  // parkedCycles_ is left alone here. Only iterate clears it, once a session has shown whether
  // there really was work.
  if (readiness->actionable) return false;

  // Shared with the parks in iterate, so the backoff grows across both kinds. With a 60 second
  // delay, a park here waits 60 seconds; if the next session then reports nothing_ready, that park
  // is the second and waits 120.
  ++parkedCycles_;
  const base::Duration next = parkBackoff(loop.iteration_delay_seconds, parkedCycles_);
  log::info("loop mode: parked — nothing actionable",
            {{"board_id", m_.boardID},
             {"blocked", readiness->blocked_count},
             {"awaiting_merge", readiness->awaiting_merge_count},
             {"review_open_prs", readiness->review_open_pr_count},
             {"parked_cycles", parkedCycles_},
             {"next_probe_in", durationText(next)}});
  heartbeat("parked", parkReason(&*readiness));
  if (wait(next, nullptr) == LoopWaitEnd::Canceled) {
    ended = base::Status{};
    return true;
  }
  seeded_ = true;
  idleCycles_ = 0;
  return true;
}

std::optional<base::Status> LoopRun::iterate(const keldra::BoardLoopConfig& loop) {
  // Provider and model, routed as a stage's are, with role "loop".
  keldra::AssignmentLLM routing{.provider = loop.provider,
                                .model = loop.model,
                                .tier = isTier(loop.model) ? loop.model : std::string()};
  auto provider = resolveProvider(m_.cfg, m_.providers, m_.defaultProvider, "loop", routing);
  std::string model;
  if (provider) model = resolveModelForProvider(m_.cfg, *provider, loop.model, "loop", routing);
  // Falls back to the configured model when no provider was resolved, or when resolving gave
  // nothing or just a tier word.
  if (model.empty() || isTier(model)) model = m_.cfg.LLM.Model;

  const double remaining = loop.budget_usd - spent_;
  // The session cap is the smaller of what the board has left and the runner's own limit, where 0
  // means no runner limit. With a budget of 20 and 12.50 spent, 7.50 remain: a runner limit of 5
  // gives a cap of 5, a limit of 10 leaves it at 7.50.
  double cap = remaining;
  std::string_view capSource = "board remaining";
  if (m_.cfg.LLM.MaxBudgetUSD > 0 && m_.cfg.LLM.MaxBudgetUSD < remaining) {
    cap = m_.cfg.LLM.MaxBudgetUSD;
    capSource = "runner yaml llm.max_budget_usd";
  }
  log::info("loop budget", {{"board_id", m_.boardID},
                            {"board_budget_usd", loop.budget_usd},
                            {"spent_usd", spent_},
                            {"remaining_usd", remaining},
                            {"session_cap_usd", cap},
                            {"cap_source", capSource}});

  const std::string providerName = provider ? provider->Name() : std::string();
  if (!capabilityWarned_) {
    auto* capable = dynamic_cast<const llm::CapabilityProvider*>(provider.get());
    if (capable == nullptr || !capable->Capabilities().BudgetCap) {
      log::warn(
          "loop mode: this provider cannot enforce a per-session budget cap — the cap is "
          "advisory; only the loop's cumulative budget rail limits spend",
          {{"board_id", m_.boardID}, {"provider", providerName}});
    } else if (m_.cfg.LLM.AnthropicAPIKey.empty()) {
      log::warn(
          "loop mode: the provider's session cap meters API-billed dollars only — under "
          "subscription auth sessions are unmetered and the cap cannot cut one off "
          "(field-verified: $31 session under a $10 cap)",
          {{"board_id", m_.boardID}, {"provider", providerName}});
    }
  }

  const int64_t iteration = iterations_ + offset_ + 1;
  heartbeat("ticking", "");
  const std::string executionID = startExecution(model, providerName, iteration);

  // Starts out as failed with no cost, so the branch without a provider feeds the failure streak
  // without setting anything.
  IterationOutcome it;
  if (provider) {
    it = runIteration(loop, *provider, model, cap, iteration, executionID);
  } else {
    log::warn("loop mode: no provider to run the iteration — treating iteration as failed",
              {{"board_id", m_.boardID}});
    // runIteration is not called on this branch, so the execution opened above is closed here.
    finishExecution(executionID, "failed", "no provider");
  }
  // Failed iterations count too and use up max_iterations.
  ++iterations_;
  // An iteration cut short by cancellation still adds its cost to the recap, but it is not judged:
  // no streak moves and the loop is not disabled on the board.
  if (ctx_.done()) {
    spent_ += it.cost;
    spendRecap(loop);
    return base::Status{};
  }
  spent_ += it.cost;

  // The board's query outranks the agent's word. If they disagree, the outcome is dropped as well,
  // so that none of the steps below can act on the claim.
  if (loop.completion_query && !it.failed && it.outcome &&
      it.outcome->outcome == kOutcomeObjectiveComplete) {
    bool probeOK = false;
    if (!completionQuerySatisfied(*loop.completion_query, probeOK)) {
      log::warn(
          "loop mode: session reported objective_complete but completion_query disagrees — "
          "counting the iteration as failed",
          {{"board_id", m_.boardID},
           {"label", loop.completion_query->label},
           {"probe_ok", probeOK}});
      it.failed = true;
      it.outcome.reset();
    }
  }

  // One success clears the streak. With a limit of 3, two failures, a success and three more
  // failures stop the loop at the sixth iteration.
  consecutiveFailures_ = it.failed ? consecutiveFailures_ + 1 : 0;
  if (consecutiveFailures_ >= loop.max_consecutive_failures) {
    auto st = persistDisabledState(
        fmt::format("{} consecutive failed iterations", consecutiveFailures_),
        keldra::BoardLoopStructuredReason{.Code = "consecutive_failures",
                                          .Params = {{"count", consecutiveFailures_}}});
    spendRecap(loop);
    return st;
  }

  // Non-empty only when the iteration succeeded and has an outcome, which is what allows the
  // branches below to dereference it.outcome.
  const std::string reported = !it.failed && it.outcome ? it.outcome->outcome : std::string();
  if (reported == kOutcomeBlockedOnHuman) {
    ++blockedStreak_;
  } else if (!it.failed) {
    // A failed iteration neither extends nor clears the streak: blocked, failed, blocked counts as
    // 2.
    blockedStreak_ = 0;
  }
  if (reported == kOutcomeObjectiveComplete) {
    auto st =
        persistDisabledState(objectiveCompleteReason(iteration, it.outcome->summary), std::nullopt);
    spendRecap(loop);
    return st;
  }
  // A max_blocked_on_human of 0 turns this stop off; the loop then keeps parking or running as the
  // policy says.
  if (reported == kOutcomeBlockedOnHuman && loop.max_blocked_on_human > 0 &&
      blockedStreak_ >= loop.max_blocked_on_human) {
    auto st = persistDisabledState(blockedOnHumanReason(blockedStreak_, it.outcome->summary),
                                   std::nullopt);
    spendRecap(loop);
    return st;
  }

  base::Duration delay = iterationDelay(loop.iteration_delay_seconds);
  if (reported == kOutcomeNothingReady || reported == kOutcomeBlockedOnHuman) {
    if (loop.starvation_policy == kAlwaysRun) {
      parkedCycles_ = 0;
    } else {
      ++parkedCycles_;
      delay = parkBackoff(loop.iteration_delay_seconds, parkedCycles_);
      log::info("loop mode: session reported " + reported + " — parking",
                {{"board_id", m_.boardID},
                 {"parked_cycles", parkedCycles_},
                 {"next_probe_in", durationText(delay)}});
      heartbeat("parked", "session reported " + reported);
    }
  } else {
    parkedCycles_ = 0;
    // A failure ends the park streak and waits by its own rule. With a base delay of 5 seconds,
    // the first failure waits 5, the fourth in a row 2^3 = 8.
    if (it.failed) delay = failureBackoff(loop.iteration_delay_seconds, consecutiveFailures_);
  }

  if (wait(delay, nullptr) == LoopWaitEnd::Canceled) {
    spendRecap(loop);
    return base::Status{};
  }
  capabilityWarned_ = true;
  seeded_ = true;
  idleCycles_ = 0;
  return std::nullopt;
}

LoopWaitEnd LoopRun::wait(base::Duration d, base::Wakeup* wake) const {
  // When set, this hook replaces the real waiting entirely and decides the result itself.
  if (m_.after) return m_.after(ctx_, d, wake);
  if (wake != nullptr) {
    if (wake->wait_for(ctx_, d)) return LoopWaitEnd::Woken;
    // wait_for gives false both for a timeout and for a canceled context, so the context is asked
    // which it was.
    return ctx_.done() ? LoopWaitEnd::Canceled : LoopWaitEnd::Elapsed;
  }
  return ctx_.sleep(d) ? LoopWaitEnd::Elapsed : LoopWaitEnd::Canceled;
}

// spent_ includes the seeded history while iterations_ covers this run only, so dividing one by
// the other gives no cost per iteration.
void LoopRun::spendRecap(const keldra::BoardLoopConfig& loop) const {
  log::info("loop spend recap", {{"board_id", m_.boardID},
                                 {"spent_usd", spent_},
                                 {"budget_usd", loop.budget_usd},
                                 {"iterations", iterations_}});
}

}  // namespace harbinet::workloop
