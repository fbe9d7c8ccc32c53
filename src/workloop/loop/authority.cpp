// The platform authority pass: the live pipeline decides which of this runner's roles may
// take work now, and roles added on the platform since start get their strategies.
#include "workloop/loop/loop.h"

#include <algorithm>

#include "health/collector.h"
#include "telemetry/logger.h"

namespace harbinet::workloop {

namespace {

const keldra::StageConfig* stageFor(const keldra::PipelineConfig& pipeline, std::string_view role) {
  for (const keldra::StageConfig& stage : pipeline.stages) {
    if (stage.role == role) return &stage;
  }
  return nullptr;
}

}  // namespace

// Builds strategies for the in-scope stage roles this runner does not own yet; returns the
// roles built (or that would have been, without a sensor registry).
std::vector<std::string> Loop::reconcileRoles(const keldra::PipelineConfig& pipeline) {
  std::vector<std::string> added;
  for (const keldra::StageConfig& stage : pipeline.stages) {
    const std::string& role = stage.role;
    if (role.empty() || ownedStrategies_.contains(role)) continue;
    if (std::find(added.begin(), added.end(), role) != added.end()) continue;
    if (scopedTeamRoles_ && !scopedTeamRoles_->contains(role)) continue;
    added.push_back(role);
    if (sensors_) ownedStrategies_[role] = buildStrategy_(stage, sensors_);
  }
  if (added.empty()) return added;
  if (!sensors_) {
    log::warn(
        "platform-authority: cannot build post-launch roles, sensor registry is nil — roles "
        "stranded",
        {{"roles", added}});
    return {};
  }
  platformPriorityOrder_ = appendMissingRoles(platformPriorityOrder_, added);
  log::info("platform-authority: built strategies for roles added after launch",
            {{"roles", added}});
  return added;
}

std::set<std::string> Loop::enabledRoles(const keldra::PipelineConfig& pipeline) const {
  const std::map<std::string, std::string> cache = promptCacheSnapshot();
  std::set<std::string> enabled;
  for (const auto& [role, strategy] : ownedStrategies_) {
    const keldra::StageConfig* stage = stageFor(pipeline, role);
    if (stage == nullptr) {
      log::warn("platform-authority: dropping role not in pipeline", {{"role", role}});
      continue;
    }
    if (stage->llm.enabled && !stage->llm.stage.empty() &&
        !cache.contains(role + ":" + stage->llm.stage)) {
      log::warn("platform-authority: dropping role with missing prompt",
                {{"role", role}, {"stage", stage->llm.stage}});
      continue;
    }
    enabled.insert(role);
  }
  return enabled;
}

void Loop::applyPlatformAuthority(const base::Context&) {
  if (ownedStrategies_.empty()) return;
  const keldra::WorkspaceConfigData ws = WorkspaceConfig();
  // A refresh may bring a workspace without a pipeline; acting on it would disable every
  // role, so the roles stay as the last pipeline left them until one comes back.
  if (ws.pipeline_config) {
    const keldra::PipelineConfig& pipeline = *ws.pipeline_config;
    reconcileRoles(pipeline);
    const std::set<std::string> enabled = enabledRoles(pipeline);
    if (scheduler_) {
      std::vector<std::string> order;
      for (const std::string& role : platformPriorityOrder_) {
        if (enabled.contains(role)) order.push_back(role);
      }
      StrategyMap strategies;
      for (const std::string& role : enabled) strategies[role] = ownedStrategies_.at(role);
      scheduler_->Reconfigure(std::move(strategies), std::move(order));
    } else if (strategy_ && !enabled.contains(strategy_->Name())) {
      log::warn("platform-authority: single role disabled — runner will idle",
                {{"role", strategy_->Name()}});
      strategy_.reset();
    } else if (!strategy_ && !singleRole_.empty() && enabled.contains(singleRole_)) {
      // The role was disabled for a missing stage or prompt (a failed first fetch among
      // them); idling for good would leave a runner that heartbeats but never works.
      strategy_ = ownedStrategies_.at(singleRole_);
      log::info("platform-authority: single role enabled again", {{"role", singleRole_}});
    }
  }
  if (health_) health_->SetConfigErrors(validateConfig());
}

}  // namespace harbinet::workloop
