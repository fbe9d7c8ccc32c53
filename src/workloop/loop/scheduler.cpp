// The role scheduler: priority and round-robin picks over a rest table.
#include "workloop/loop/scheduler.h"

#include "telemetry/logger.h"

namespace harbinet::workloop {

// Starts with an empty rest table and the rotation at position 0. The mode string is stored
// unchecked; Next() compares it on each pick.
StrategyScheduler::StrategyScheduler(StrategyMap strategies, std::vector<std::string> priorityOrder,
                                     std::string mode, const base::Clock& clock,
                                     base::Duration idleDuration)
    : mode_(std::move(mode)),
      clock_(clock),
      idleDuration_(idleDuration),
      strategies_(std::move(strategies)),
      priorityOrder_(std::move(priorityOrder)) {}

// The caller holds mu_. The end of a rest is exclusive: a role put to rest at t=0 for 240 s still
// rests at 239 s and can be picked at 240 s. An expired entry may stay in the table, where it has
// no effect.
bool StrategyScheduler::idleLocked(const std::string& role, base::SystemTime now) const {
  auto it = idleUntil_.find(role);
  return it != idleUntil_.end() && now < it->second;
}

std::shared_ptr<Strategy> StrategyScheduler::strategyLocked(const std::string& role) const {
  auto it = strategies_.find(role);
  return it == strategies_.end() ? nullptr : it->second;
}

std::shared_ptr<Strategy> StrategyScheduler::Next() {
  std::lock_guard lock(mu_);
  // One reading of the clock serves the whole walk, so the roles are compared against the same
  // instant.
  base::SystemTime now = clock_.now();
  return mode_ == kScheduleRoundRobin ? nextRoundRobinLocked(now) : nextPriorityLocked(now);
}

std::shared_ptr<Strategy> StrategyScheduler::nextPriorityLocked(base::SystemTime now) {
  // The walk starts at the top on each pick, so a role that wakes goes ahead of those below it,
  // even if they have just found work.
  for (const std::string& role : priorityOrder_) {
    auto s = strategyLocked(role);
    if (s && !idleLocked(role, now)) return s;
  }
  return fallBackLocked();
}

std::shared_ptr<Strategy> StrategyScheduler::nextRoundRobinLocked(base::SystemTime now) {
  const size_t n = priorityOrder_.size();
  // Guards the modulo below against an empty order.
  if (n == 0) return nullptr;
  for (size_t offset = 0; offset < n; ++offset) {
    // With three roles and rrIndex_ 2, the walk visits positions 2, 0, 1.
    size_t pos = (rrIndex_ % n + offset) % n;
    const std::string& role = priorityOrder_[pos];
    auto s = strategyLocked(role);
    if (s && !idleLocked(role, now)) {
      // The next walk starts after the role picked, not after the position where this one began,
      // so skipped roles do not shift the turn.
      rrIndex_ = (pos + 1) % n;
      return s;
    }
  }
  return fallBackLocked();
}

// Every role rests (or none has a strategy): the rests are forgotten and the walk starts
// from the top, so a runner never stalls on its own rest table.
std::shared_ptr<Strategy> StrategyScheduler::fallBackLocked() {
  idleUntil_.clear();
  rrIndex_ = 0;
  for (const std::string& role : priorityOrder_) {
    if (auto s = strategyLocked(role)) return s;
  }
  return nullptr;
}

void StrategyScheduler::RecordTick(std::string_view role, bool foundWork) {
  std::lock_guard lock(mu_);
  if (foundWork) {
    // Erased through the iterator because find() accepts a string_view here, while erase by key
    // would need a std::string before C++23.
    if (auto it = idleUntil_.find(role); it != idleUntil_.end()) idleUntil_.erase(it);
    lastRole_ = role;
    return;
  }
  // Overwrites an existing entry, so another empty tick starts a full rest from now. lastRole_
  // stays with the role that last found work.
  idleUntil_.insert_or_assign(std::string(role), clock_.now() + idleDuration_);
}

void StrategyScheduler::ResetIdle(std::string_view role) {
  {
    std::lock_guard lock(mu_);
    if (auto it = idleUntil_.find(role); it != idleUntil_.end()) idleUntil_.erase(it);
  }
  log::debug("idle reset for role", {{"role", role}});
}

void StrategyScheduler::Reconfigure(StrategyMap strategies, std::vector<std::string> order) {
  std::lock_guard lock(mu_);
  strategies_ = std::move(strategies);
  priorityOrder_ = std::move(order);
  // Must run after the move above, since it tests against the new strategies. Roles that remain
  // keep their rest.
  std::erase_if(idleUntil_, [&](const auto& entry) { return !strategies_.contains(entry.first); });
  rrIndex_ = priorityOrder_.empty() ? 0 : rrIndex_ % priorityOrder_.size();
}

StrategyMap StrategyScheduler::Strategies() const {
  std::lock_guard lock(mu_);
  // The copy shares the Strategy objects, so they stay alive for the reader even after
  // Reconfigure() replaces the map.
  return strategies_;
}

std::vector<std::string> StrategyScheduler::PriorityOrder() const {
  std::lock_guard lock(mu_);
  return priorityOrder_;
}

size_t StrategyScheduler::Len() const {
  std::lock_guard lock(mu_);
  return strategies_.size();
}

std::string StrategyScheduler::CurrentRole() const {
  std::lock_guard lock(mu_);
  return lastRole_;
}

}  // namespace harbinet::workloop
