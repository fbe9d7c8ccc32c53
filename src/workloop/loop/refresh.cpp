// Keeping the platform's configuration and prompt templates fresh, at most once per 30 s
// each; a failed fetch keeps what the loop had.
#include "workloop/loop/loop.h"

#include <algorithm>

#include "telemetry/logger.h"

namespace harbinet::workloop {

namespace {

// Takes the refresh slot when the last one is at least ttl ago (or there was none). The
// stamp is set before fetching, so a failing platform is asked again only after ttl.
bool takeRefreshSlot(std::mutex& mu, std::optional<base::SystemTime>& last, base::Duration ttl,
                     base::SystemTime now) {
  std::lock_guard lock(mu);
  if (last && now - *last < ttl) return false;
  last = now;
  return true;
}

// "stage@version" of every configuration, sorted and joined by ",": what the prompt cache
// log line compares to tell a change from a repeat.
std::string promptSignature(const std::vector<keldra::PromptConfig>& configs) {
  std::vector<std::string> parts;
  for (const keldra::PromptConfig& pc : configs) {
    parts.push_back(pc.stage + "@" + std::to_string(pc.version));
  }
  std::sort(parts.begin(), parts.end());
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += ",";
    out += p;
  }
  return out;
}

}  // namespace

void Loop::RefreshPlatformConfig(const base::Context& ctx) {
  if (!takeRefreshSlot(refreshThrottleMu_, lastPlatformCfgRefresh_, refreshTTL_, clock_.now())) {
    return;
  }
  auto fetched = client_->GetPlatformConfig(ctx, cfg_.Keldra.WorkspaceSlug);
  if (!fetched) {
    log::warn("failed to refresh platform config", {{"error", fetched.error()}});
    return;
  }
  const int64_t next = fetched->workspace_config.version;
  int64_t prev = 0;
  bool unchanged = false;
  {
    std::unique_lock lock(platformConfigMu_);
    prev = platformConfig_.version;
    unchanged = next > 0 && next == prev;
    if (!unchanged) platformConfig_ = std::move(fetched->workspace_config);
  }
  if (unchanged) {
    log::debug("platform config unchanged", {{"version", next}});
    return;
  }
  if (prev > 0 && prev != next) {
    log::warn("pipeline_config version changed — restart required to pick up new strategies",
              {{"prev_version", prev}, {"new_version", next}});
  }
  log::info("platform config refreshed", {{"version", next}, {"prev_version", prev}});
}

void Loop::RefreshPromptCache(const base::Context& ctx) {
  if (!takeRefreshSlot(refreshThrottleMu_, lastPromptCacheRefresh_, refreshTTL_, clock_.now())) {
    return;
  }
  for (const std::string& role : ownedRolesOrCurrent()) refreshPromptCacheForRole(ctx, role);
}

void Loop::refreshPromptCacheForRole(const base::Context& ctx, const std::string& role) {
  auto configs = client_->GetPromptConfigs(ctx, cfg_.Keldra.WorkspaceSlug, role);
  if (!configs) {
    log::warn("failed to refresh prompt cache", {{"role", role}, {"error", configs.error()}});
    return;
  }
  const std::string prefix = role + ":";
  const std::string signature = promptSignature(*configs);
  bool changed = false;
  {
    std::unique_lock lock(promptCacheMu_);
    std::erase_if(promptCache_, [&](const auto& entry) { return entry.first.starts_with(prefix); });
    for (const keldra::PromptConfig& pc : *configs) {
      promptCache_[prefix + pc.stage] =
          pc.resolved_content.empty() ? pc.content : pc.resolved_content;
      log::debug("cached prompt config",
                 {{"role", role}, {"stage", pc.stage}, {"version", pc.version}});
    }
    std::lock_guard logLock(lastPromptCacheLogMu_);
    auto [it, inserted] = lastPromptCacheLog_.try_emplace(role, signature);
    changed = inserted || it->second != signature;
    it->second = signature;
  }
  const int64_t count = static_cast<int64_t>(configs->size());
  if (changed) {
    log::info("prompt cache refreshed", {{"role", role}, {"count", count}});
  } else {
    log::debug("prompt cache refreshed", {{"role", role}, {"count", count}});
  }
}

std::map<std::string, std::string> Loop::promptCacheSnapshot() const {
  std::shared_lock lock(promptCacheMu_);
  return promptCache_;
}

std::string Loop::cachedPrompt(std::string_view role, std::string_view stage) const {
  std::shared_lock lock(promptCacheMu_);
  auto it = promptCache_.find(std::string(role) + ":" + std::string(stage));
  return it == promptCache_.end() ? std::string() : it->second;
}

}  // namespace harbinet::workloop
