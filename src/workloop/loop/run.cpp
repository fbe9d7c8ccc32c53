// The loop's clock: when a poll cycle runs. A timer that stretches while the runner idles,
// wake-ups from outside (events, /pollnow) and from the loop itself after productive work,
// and the drain that ends it.
#include <algorithm>
#include <limits>

#include "base/text.h"
#include "telemetry/logger.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

base::Duration pollIntervalFor(base::Duration base, base::Duration maxIdle, uint64_t idleBackoff) {
  if (idleBackoff == 0) return base;
  // An idle runner never polls more often than a busy one: a ceiling below the base
  // interval is the base interval.
  if (maxIdle > base::Duration::zero() && maxIdle < base) maxIdle = base;
  const uint64_t shift = std::min(idleBackoff, kMaxIdleShift);
  const base::Duration::rep n = base.count();
  // A doubling past what the count can hold would wrap, possibly into a small positive
  // interval and a runner that polls as fast as it can; it is over any ceiling instead.
  const bool fits = n > 0 && n <= (std::numeric_limits<base::Duration::rep>::max() >> shift);
  if (fits) {
    const base::Duration candidate(n << shift);
    if (maxIdle <= base::Duration::zero() || maxIdle >= candidate) return candidate;
  }
  return maxIdle > base::Duration::zero() ? maxIdle : base;
}

base::ContextWithCancel Loop::CardDeadline(const base::Context& parent) const {
  const base::Duration limit = cfg_.WorkLoop.CardTimeout;
  return limit > base::Duration::zero() ? base::with_timeout(parent, limit)
                                        : base::with_cancel(parent);
}

base::Duration Loop::PollInterval() const {
  return pollIntervalFor(cfg_.WorkLoop.PollInterval, cfg_.WorkLoop.MaxIdleInterval, idleBackoff_);
}

void Loop::IncrementIdleBackoff() { ++idleBackoff_; }

void Loop::ResetIdleBackoff() { idleBackoff_ = 0; }

void Loop::WakeRole(std::string_view role) {
  if (scheduler_) scheduler_->ResetIdle(role);
}

void Loop::AccumulateDiscoverCost() { discoverCostUSD_ += tickCost_; }

bool Loop::draining() const {
  std::shared_lock lock(drainSignalMu_);
  return drainSignal_ && drainSignal_->done();
}

// A productive runner polls again at once, at most every selfTriggerMinInterval_.
void Loop::selfTriggerIfProductive() {
  if (!lastTickHadWork_) return;
  if (selfTriggerMinInterval_ > base::Duration::zero()) {
    std::lock_guard lock(refreshThrottleMu_);
    base::SystemTime now = clock_.now();
    if (lastSelfTrigger_ && now - *lastSelfTrigger_ < selfTriggerMinInterval_) return;
    lastSelfTrigger_ = now;
  }
  TriggerPoll.notify();
}

base::Status Loop::Run(const base::Context& loopCtx, const base::Context& tickParent) {
  {
    std::unique_lock lock(drainSignalMu_);
    drainSignal_ = loopCtx;
  }
  const std::string& workspace = cfg_.Keldra.WorkspaceSlug;
  const base::Duration interval = cfg_.WorkLoop.PollInterval;
  log::info("work loop starting", {{"workspace", workspace}, {"poll_interval", interval}});

  RefreshPromptCache(loopCtx);
  RefreshPlatformConfig(loopCtx);
  applyPlatformAuthority(loopCtx);
  // The registry lives in memory; the cards' labels and parking notes outlive a restart.
  restoreParkedApprovals(loopCtx);

  if (auto agent = client_->agent()) {
    if (!agent->is_active) {
      log::warn("agent is deactivated, exiting");
      return {};
    }
    const auto& allowed = agent->allowed_workspaces;
    if (!allowed.empty() && std::find(allowed.begin(), allowed.end(), workspace) == allowed.end()) {
      return base::fail("agent not authorized for workspace " + base::quote(workspace) +
                        " (allowed: " + base::format_list(allowed) + ")");
    }
  }

  base::SystemTime deadline = clock_.now() + interval;
  if (pollCycle(loopCtx, tickParent) == CycleOutcome::Stop) return {};
  for (;;) {
    selfTriggerIfProductive();
    auto timer = clock_.with_timeout(loopCtx, deadline - clock_.now());
    const bool woken = TriggerPoll.wait(timer.ctx);
    timer.cancel();
    if (loopCtx.done()) {
      log::info("work loop stopped", {{"reason", *loopCtx.err()}});
      return {};
    }
    if (woken) {
      log::info("poll triggered via event");
      idleBackoff_ = 0;
      deadline = clock_.now() + interval;
      if (pollCycle(loopCtx, tickParent) == CycleOutcome::Stop) return {};
      continue;
    }
    if (pollCycle(loopCtx, tickParent) == CycleOutcome::Stop) return {};
    selfTriggerIfProductive();
    deadline = clock_.now() + PollInterval();
  }
}

}  // namespace harbinet::workloop
