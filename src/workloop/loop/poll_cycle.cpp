// One poll cycle: heartbeat, the stop and pause checks, the refreshes, then one tick.
#include "base/json.h"
#include "git/manager.h"
#include "health/collector.h"
#include "telemetry/logger.h"
#include "telemetry/trace_names.h"
#include "telemetry/tracing.h"
#include "workloop/loop/loop.h"

namespace harbinet::workloop {

CycleOutcome Loop::pollCycle(const base::Context& loopCtx, const base::Context& tickParent) {
  // Only a strategy tick of this cycle may ask for an immediate next poll; a cycle that
  // skips its tick (breaker open, role disabled) must not keep the loop spinning on a find
  // from an earlier cycle.
  lastTickHadWork_ = false;
  sendHeartbeat(loopCtx);
  if (auto agent = client_->agent(); agent && !agent->is_active) {
    log::warn("agent deactivated remotely, shutting down");
    return CycleOutcome::Stop;
  }
  if (emptyLLMHalted()) {
    log::warn("empty-LLM circuit breaker open — skipping this cycle, will probe after cooldown");
    return CycleOutcome::Continue;
  }
  RefreshPromptCache(loopCtx);
  RefreshPlatformConfig(loopCtx);
  applyPlatformAuthority(loopCtx);
  resumeDecidedApprovals(tickParent);
  if (auto st = tick(tickParent); !st) {
    log::error("tick failed", {{"error", st.error()}});
    failureBackoff(loopCtx);
  }
  return CycleOutcome::Continue;
}

void Loop::sendHeartbeat(const base::Context& ctx) {
  std::optional<keldra::HealthReport> report;
  if (health_) {
    report = health_->Report();
    report->discover_cost_usd = discoverCostUSD_;
    report->blocked_cards = BlockedCardDetails();
    if (auto catalog = sensorManifest()) report->sensor_catalog = std::move(*catalog);
  }
  if (hbSender_ && hbSender_->Connected()) {
    base::json::RawJson payload{report ? base::json::encode(*report) : "{}"};
    auto sent = hbSender_->SendHeartbeat(ctx, payload);
    if (sent) {
      // The stream does not answer with the agent record, so it is read here; a record
      // without an id is no answer and must not read as a deactivation.
      auto agent = client_->GetAgentConfig(ctx);
      if (agent && *agent && !(*agent)->id.empty()) {
        client_->set_agent(std::make_shared<const keldra::AgentConfig>(std::move(**agent)));
      }
      return;
    }
    // With the idle back-off the next cycle may be many minutes away: the platform must not
    // go that long without a beat.
    log::warn("heartbeat over the event stream failed — sending it over REST",
              {{"error", sent.error()}});
  }
  if (auto st = client_->Heartbeat(ctx, report ? &*report : nullptr); !st) {
    log::warn("heartbeat failed", {{"error", st.error()}});
  }
}

bool Loop::emptyLLMHalted() const {
  if (breaker_.emptyLLMHalted()) return true;
  std::lock_guard lock(emptyLLMMu_);
  return clock_.now() < emptyLLMHaltUntil_;
}

void Loop::setRoleToken(const std::string& role) {
  auto it = cfg_.Git.Tokens.find(role);
  git_->RoleToken = it != cfg_.Git.Tokens.end() ? it->second : std::string();
}

base::Status Loop::tick(const base::Context& ctx) {
  if (draining()) {
    log::info("drain under way — skipping tick, no new work will be reserved");
    return {};
  }
  telemetry::ScopedSpan tickSpan = telemetry::StartTickSpan(strategy_ ? strategy_->Name() : "");
  if (scheduler_) return scheduledTick(ctx);
  if (!strategy_) return {};
  setRoleToken(strategy_->Name());
  lastTickHadWork_ = false;
  return strategy_->Tick(ctx, *this);
}

base::Status Loop::scheduledTick(const base::Context& ctx) {
  const size_t attempts = scheduler_->Len();
  for (size_t attempt = 0; attempt < attempts; ++attempt) {
    if (draining()) {
      log::info("drain under way — halting strategy walk, no new work will be reserved",
                {{"strategies_skipped", attempts - attempt}});
      return {};
    }
    std::shared_ptr<Strategy> next = scheduler_->Next();
    if (!next) {
      log::warn("no strategy available from scheduler");
      return {};
    }
    const std::string role = next->Name();
    telemetry::CurrentSpan().SetAttribute(telemetry::kAttrAgentRole, role);
    strategy_ = next;
    lastTickHadWork_ = false;
    setRoleToken(role);
    base::Status st = next->Tick(ctx, *this);
    scheduler_->RecordTick(role, lastTickHadWork_);
    if (!st) return st;
    if (lastTickHadWork_) return {};
    log::debug("fast-forward: no work for role, trying next",
               {{"role", role}, {"attempt", attempt + 1}});
  }
  return {};
}

void Loop::failureBackoff(const base::Context& loopCtx) {
  base::Duration pause = kDefaultFailureBackoff;
  const keldra::WorkspaceConfigData ws = WorkspaceConfig();
  if (ws.pipeline_config && ws.pipeline_config->scheduling.min_failure_backoff_seconds > 0) {
    pause = std::chrono::seconds(ws.pipeline_config->scheduling.min_failure_backoff_seconds);
  }
  log::warn("enforcing post-failure backoff", {{"duration", pause}});
  (void)clock_.sleep(loopCtx, pause);
}

}  // namespace harbinet::workloop
