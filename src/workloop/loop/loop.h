// The work loop of pipeline mode: the record every card flow reads and writes, built once
// from the runner configuration and the platform's configuration for the agent.
//
//   auto loop = workloop::Loop::New(ctx, client, provider, gitManager, cfg, collector);
//   if (!loop) { log::error("failed to build work loop", {{"error", loop.error()}}); ... }
//   (*loop)->SetProviders(registry.providers);
//   (*loop)->SetHeartbeatSender(events);             // optional
//   auto st = (*loop)->Run(loopCtx, rootCtx);        // until drained or deactivated
//
// The platform is the authority: the loop refuses to start without a pipeline, serves only
// roles the pipeline defines (and the agent's team roles allow), and stops offering a role
// whose stage has no prompt on the platform (the authority pass of every poll cycle).
//
// Tasks. Run and everything it calls (refreshes, authority, ticks, card work) run on one
// task, the loop's. Other tasks touch a Loop only through TriggerPoll, WakeRole, the drain
// context and the locked fields below; no lock is held across a platform call or an agent
// run. Lock order when nested: cbMu_ before platformConfigMu_; promptCacheMu_ before
// lastPromptCacheLogMu_.
//
// The record is shared by the files of this folder, one concern each: loop.cpp
// (construction), refresh.cpp, authority.cpp, validate.cpp, poll_cycle.cpp, run.cpp,
// agent_door.cpp; the card flows further down the road add theirs (claim/failure_book.cpp,
// park/approvals.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/wakeup.h"
#include "config/config.h"
#include "keldra/assignment.h"
#include "keldra/client.h"
#include "keldra/health_report.h"
#include "keldra/pipeline.h"
#include "workloop/agent/agent_run.h"
#include "workloop/agent/breaker.h"
#include "workloop/loop/event_contracts.h"
#include "workloop/loop/scheduler.h"
#include "workloop/loop/strategy.h"
#include "workloop/loop/validate.h"

namespace harbinet::git {
class Manager;
}
namespace harbinet::forge {
class Provider;
}
namespace harbinet::health {
class Collector;
}
namespace harbinet::llm {
class Provider;
}

namespace harbinet::workloop {

class SessionStore;

// How often the prompt cache and the platform configuration are fetched again, at most.
inline constexpr base::Duration kRefreshTTL = std::chrono::seconds(30);
// How often a productive loop may wake itself, at most.
inline constexpr base::Duration kSelfTriggerMinInterval = std::chrono::seconds(3);
// The pause after a failed tick when the pipeline names none.
inline constexpr base::Duration kDefaultFailureBackoff = std::chrono::seconds(5);
// The left shift of the idle back-off stops here.
inline constexpr uint64_t kMaxIdleShift = 30;

// Workspace defaults applied on every read of the live configuration.
inline constexpr int64_t kDefaultMaxReworkAttempts = 3;
inline constexpr double kDefaultCardCooldownHours = 1;
inline constexpr std::string_view kDefaultCommitMessageTemplate = "feat({{.CardID}}): {{.Title}}";

// One card's entry in the per-card failure book.
struct cardFailure {
  int64_t count = 0;
  int64_t reworkCount = 0;
  int64_t noChangeReworkCount = 0;
  base::SystemTime lastFail{};
};

// An approval the runner waits on for a parked card; defined with the parking flows.
struct parkedApproval;

// The template with every "{{.CardID}}" and "{{.Title}}" replaced, left to right in one
// pass (inserted text is not scanned again); nothing else is interpreted.
std::string renderCommitMessage(std::string_view tmpl, std::string_view cardID,
                                std::string_view title);

// A copy of order with every role of known that it lacks appended (in known's order, each
// once), with a warning per appended role. Roles of order without a strategy stay.
std::vector<std::string> appendMissingRoles(const std::vector<std::string>& order,
                                            const std::vector<std::string>& known);

// The poll interval after `idleBackoff` idle ticks: base doubled per idle tick (at most 30
// doublings), held at maxIdle when that is positive, and never past what a duration can
// hold: a doubling that would overflow counts as over any ceiling.
base::Duration pollIntervalFor(base::Duration base, base::Duration maxIdle, uint64_t idleBackoff);

// What a poll cycle tells Run.
enum class CycleOutcome { Continue, Stop };

struct LoopOptions {
  // Time for refresh throttles, the scheduler, timers and back-offs; the real clock when
  // null. Must outlive the loop.
  base::Clock* clock = nullptr;
  // How a role's strategy is built from its stage; BuildDataDrivenStrategy when empty.
  StrategyBuilder buildStrategy = {};
  // The providers this runner built, by name. Empty: every run goes to the default provider.
  ProviderMap providers = {};
};

class Loop {
 public:
  // Builds the loop: forge, platform configuration, served roles, one strategy per role,
  // single-role or scheduled mode. Errors: "fetching platform config: %w", the refusals
  // without a pipeline, stages, roles or team roles that meet the pipeline, and a served
  // stage whose model was chosen for a provider this runner did not build while llm.model
  // is empty (the model would be handed to another program that does not know it).
  [[nodiscard]] static base::Result<std::unique_ptr<Loop>> New(
      const base::Context& ctx, std::shared_ptr<keldra::Client> client,
      std::shared_ptr<const llm::Provider> provider, std::shared_ptr<git::Manager> gitManager,
      const config::Config& cfg, std::shared_ptr<health::Collector> health,
      LoopOptions options = {});
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Set by pipeline mode before Run.
  void SetProviders(std::map<std::string, std::shared_ptr<const llm::Provider>> providers);
  void SetApprovalSubscriber(std::shared_ptr<ApprovalSubscriber> sub);
  void SetHeartbeatSender(std::shared_ptr<HeartbeatSender> sender);

  // A poll request: the event stream, the health server and the loop itself put wake-ups
  // here; one pending wake-up absorbs the rest.
  base::Wakeup TriggerPoll;

  // --- Platform configuration and authority (loop.cpp, refresh.cpp, authority.cpp) ---

  // A copy of the live workspace configuration with the workspace defaults applied.
  keldra::WorkspaceConfigData WorkspaceConfig() const;
  // Fetches the platform configuration again, at most once per 30 s.
  void RefreshPlatformConfig(const base::Context& ctx);
  // Fetches the served roles' prompt templates again, at most once per 30 s.
  void RefreshPromptCache(const base::Context& ctx);
  void refreshPromptCacheForRole(const base::Context& ctx, const std::string& role);
  std::map<std::string, std::string> promptCacheSnapshot() const;
  // The cached template of role for stage; empty when the platform has none.
  std::string cachedPrompt(std::string_view role, std::string_view stage) const;
  // Builds strategies for roles added to the pipeline since start, and offers only the
  // roles whose stage exists and has its prompt; reports the configuration's problems.
  void applyPlatformAuthority(const base::Context& ctx);
  // The pipeline configuration's problems, as the health report carries them.
  std::vector<keldra::ConfigError> validateConfig() const;

  // --- Poll cycle and scheduling (run.cpp, poll_cycle.cpp) ---

  // Polls until loopCtx ends (drain), the agent is deactivated, or, at start, the agent
  // turns out not to be allowed in the workspace (the only error). Ticks run under
  // tickParent, so the card in hand outlives a drain until tickParent ends too.
  [[nodiscard]] base::Status Run(const base::Context& loopCtx, const base::Context& tickParent);
  CycleOutcome pollCycle(const base::Context& loopCtx, const base::Context& tickParent);
  [[nodiscard]] base::Status tick(const base::Context& ctx);
  base::Duration PollInterval() const;
  void IncrementIdleBackoff();
  void ResetIdleBackoff();
  uint64_t IdleBackoff() const { return idleBackoff_; }
  // What the last strategy tick found: set by the strategies (see strategy.h).
  void SetLastTickHadWork(bool found) { lastTickHadWork_ = found; }
  bool LastTickHadWork() const { return lastTickHadWork_; }
  // Lets the role be offered at once (multi-role mode; nothing with one role).
  void WakeRole(std::string_view role);
  void AccumulateDiscoverCost();
  double DiscoverCostUSD() const { return discoverCostUSD_; }
  // True while the drain context has ended: no new card may be reserved.
  bool draining() const;
  // The empty-output breaker holds reservations back until its pause ends.
  bool emptyLLMHalted() const;

  // --- Per-card failure book (failure_book.cpp) ---

  bool IsCardBlocked(const std::string& cardID) const;
  void RecordCardFailure(const std::string& cardID);
  void RecordCardRework(const std::string& cardID);
  void ClearCardFailure(const std::string& cardID);
  int64_t CardFailureCount(const std::string& cardID) const;
  int64_t CardReworkCount(const std::string& cardID) const;
  int64_t RecordNoChangeRework(const std::string& cardID);
  void ClearNoChangeRework(const std::string& cardID);
  int64_t NoChangeReworkCount(const std::string& cardID) const;
  // Merges of the card's pull request that failed with a transient forge error in a row;
  // Record returns the new count. Any other merge outcome clears it.
  int64_t RecordTransientMergeFailure(const std::string& cardID);
  void ClearTransientMergeFailures(const std::string& cardID);
  std::vector<keldra::BlockedCardInfo> BlockedCardDetails() const;

  // --- The card flows' door to the agent, the forge and the identity (agent_door.cpp) ---

  // Runs one agent through the request cap, routing, pricing, the tick's account and the
  // empty-output breaker (agent_run.h).
  [[nodiscard]] llm::Execution execute(const base::Context& ctx, std::string_view prompt,
                                       llm::Options opts);
  // The run options of the current stage for a phase ("implement", "review", ...).
  llm::Options llmOpts(std::string_view phase = {}) const;
  // Writes the tick's account to the execution; a failure only warns.
  void reportCost(const base::Context& ctx, std::string_view executionID) const;
  TickAccount& Account() { return account_; }
  SessionStore* Sessions() const { return sessions_.get(); }
  health::Collector* Health() const { return health_.get(); }
  // The forge of the card flows (merged-PR check, branch protection); null when none.
  void SetForge(std::shared_ptr<const forge::Provider> forge) { forge_ = std::move(forge); }
  const forge::Provider* Forge() const { return forge_.get(); }
  // The agent behind the key; empty for a plain user's key.
  std::string AgentID() const;

  // --- The card in hand (strategy ticks) ---

  // A tick's agent account back to zero (what discovery adds to the discovery cost).
  void ResetTickAccount() {
    tickTokens_ = 0;
    tickCost_ = 0;
    account_.reset();
  }
  // The platform's model routing and budget override of the card in hand; cleared when the
  // tick ends, the override first.
  void SetCardRouting(const keldra::AssignmentLLM& routing, std::optional<double> budgetOverride);
  void ClearCardRouting();
  keldra::AssignmentLLM CurrentAssignmentLLM() const;
  std::optional<double> CurrentCardBudgetOverride() const;
  const std::map<std::string, std::shared_ptr<const llm::Provider>>& Providers() const {
    return providers_;
  }
  const std::shared_ptr<const llm::Provider>& DefaultProvider() const { return provider_; }

  // --- Read access for the stage flows ---

  const config::Config& Config() const { return cfg_; }
  // A card's deadline from parent: work_loop.card_timeout, where 0 or less means no limit.
  base::ContextWithCancel CardDeadline(const base::Context& parent) const;
  keldra::Client& Client() const { return *client_; }
  git::Manager& Git() const { return *git_; }
  base::Clock& Clock() const { return clock_; }
  // The current strategy (single-role mode: the one; multi-role: the one picked last).
  std::shared_ptr<Strategy> CurrentStrategy() const { return strategy_; }
  // Makes `s` the current strategy (a resumed card works under the stage that parked it).
  void SetCurrentStrategy(std::shared_ptr<Strategy> s) { strategy_ = std::move(s); }

  // --- Parked approvals (park/approvals.cpp) ---

  // Registers a card parked for an approval (replacing an entry of the same card).
  void parkApproval(parkedApproval entry);
  void unparkApproval(const std::string& cardID);
  // A copy of every entry, for work without the registry's lock.
  std::vector<parkedApproval> parkedApprovalSnapshot() const;
  // Each poll cycle: approved cards resume through their stage, rejected ones are blocked,
  // pending and expired ones get a warning every approval_max_wait.
  void resumeDecidedApprovals(const base::Context& ctx);
  void maybeWarnParkedApproval(const base::Context& ctx, const parkedApproval& entry);
  // At start: cards still labelled "awaiting-approval" (from an earlier run) are registered
  // again from their parking note, so a decision made while the runner was down is not lost.
  void restoreParkedApprovals(const base::Context& ctx);
  StrategyScheduler* Scheduler() const { return scheduler_.get(); }
  // Every role this runner has built a strategy for.
  std::vector<std::string> OwnedRoles() const;
  const std::vector<std::string>& PlatformPriorityOrder() const { return platformPriorityOrder_; }

 private:
  friend struct LoopTestPeer;
  Loop(std::shared_ptr<keldra::Client> client, std::shared_ptr<const llm::Provider> provider,
       std::shared_ptr<git::Manager> gitManager, const config::Config& cfg, base::Clock& clock,
       StrategyBuilder buildStrategy);

  StrategyMap buildStrategies(const std::vector<std::string>& roles,
                              const keldra::PipelineConfig& pipeline) const;
  void setupScheduling(const std::vector<std::string>& served,
                       const keldra::PipelineConfig& pipeline);
  std::vector<std::string> reconcileRoles(const keldra::PipelineConfig& pipeline);
  std::set<std::string> enabledRoles(const keldra::PipelineConfig& pipeline) const;
  std::vector<std::string> ownedRolesOrCurrent() const;
  SensorCatalog sensorCatalog() const;
  std::optional<std::vector<keldra::SensorManifestEntry>> sensorManifest() const;
  void sendHeartbeat(const base::Context& ctx);
  base::Status scheduledTick(const base::Context& ctx);
  void setRoleToken(const std::string& role);
  void failureBackoff(const base::Context& loopCtx);
  void selfTriggerIfProductive();
  bool cardBlockedLocked(const cardFailure& f, const keldra::WorkspaceConfigData& ws,
                         base::SystemTime now) const;

  base::Clock& clock_;
  const StrategyBuilder buildStrategy_;

  std::shared_ptr<keldra::Client> client_;
  std::shared_ptr<const llm::Provider> provider_;
  std::map<std::string, std::shared_ptr<const llm::Provider>> providers_;
  std::shared_ptr<git::Manager> git_;
  std::shared_ptr<const forge::Provider> forge_;
  config::Config cfg_;
  std::shared_ptr<health::Collector> health_;
  std::shared_ptr<Strategy> strategy_;
  std::unique_ptr<StrategyScheduler> scheduler_;
  std::shared_ptr<const harness::SensorRegistry> sensors_;
  std::unique_ptr<rateLimiter> limiter_;
  std::unique_ptr<SessionStore> sessions_;
  std::shared_ptr<ApprovalSubscriber> approvalSub_;
  std::shared_ptr<HeartbeatSender> hbSender_;

  TickAccount account_;
  EmptyOutputBreaker breaker_{clock_};

  int64_t tickTokens_ = 0;
  double tickCost_ = 0;
  int64_t lastTurnTokens_ = 0;

  std::map<std::string, cardFailure> cardFailures_;
  std::map<std::string, int64_t> transientMergeFailures_;  // guarded by cbMu_
  mutable std::mutex cbMu_;

  std::map<std::string, std::string> promptCache_;
  mutable std::shared_mutex promptCacheMu_;
  std::map<std::string, std::string> lastPromptCacheLog_;
  std::mutex lastPromptCacheLogMu_;

  keldra::WorkspaceConfigData platformConfig_;
  mutable std::shared_mutex platformConfigMu_;

  std::optional<base::SystemTime> lastPromptCacheRefresh_;
  std::optional<base::SystemTime> lastPlatformCfgRefresh_;
  std::optional<base::SystemTime> lastSelfTrigger_;
  std::mutex refreshThrottleMu_;
  base::Duration refreshTTL_ = kRefreshTTL;
  base::Duration selfTriggerMinInterval_ = kSelfTriggerMinInterval;

  int64_t consecutiveEmptyLLM_ = 0;
  base::SystemTime emptyLLMHaltUntil_{};
  mutable std::mutex emptyLLMMu_;

  StrategyMap ownedStrategies_;
  std::vector<std::string> platformPriorityOrder_;
  // Single-role mode: the role served, so that the authority pass can hand its strategy
  // back once its stage and prompt are there again.
  std::string singleRole_;
  std::optional<std::set<std::string>> scopedTeamRoles_;

  std::optional<base::Context> drainSignal_;
  mutable std::shared_mutex drainSignalMu_;

  uint64_t idleBackoff_ = 0;
  double discoverCostUSD_ = 0;
  bool lastTickHadWork_ = false;

  keldra::AssignmentLLM currentAssignmentLLM_;
  std::optional<double> currentCardBudgetOverride_;
  mutable std::shared_mutex currentAssignmentLLMMu_;

  std::map<std::string, std::shared_ptr<parkedApproval>> parkedApprovals_;
  mutable std::mutex parkedApprovalsMu_;
};

}  // namespace harbinet::workloop
