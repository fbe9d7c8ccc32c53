// Which role ticks next when a runner serves several. Priority mode always offers the
// first role of the order that is not resting; round-robin mode rotates through the order.
// A role whose tick found no work rests for a while (240 s) so the others get their turn;
// when every role rests, the rest table is cleared and the walk starts over.
//
//   StrategyScheduler sched(strategies, {"review", "implement"}, "priority", clock);
//   auto s = sched.Next();                         // null only without any strategy
//   auto st = s->Tick(ctx, loop);
//   sched.RecordTick(s->Name(), foundWork);        // no work: the role rests
//   sched.ResetIdle("review");                     // another stage woke the role
//
// Safe for concurrent use: the loop's task drives it, while other tasks may wake roles.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "workloop/loop/strategy.h"

namespace harbinet::workloop {

inline constexpr std::string_view kSchedulePriority = "priority";
inline constexpr std::string_view kScheduleRoundRobin = "round_robin";
// How long a role rests after a tick that found no work.
inline constexpr base::Duration kRoleIdleDuration = std::chrono::seconds(240);

class StrategyScheduler {
 public:
  // `mode` other than "round_robin" behaves as "priority". The order may name roles
  // without a strategy; they are skipped. `clock` must outlive the scheduler.
  StrategyScheduler(StrategyMap strategies, std::vector<std::string> priorityOrder,
                    std::string mode, const base::Clock& clock,
                    base::Duration idleDuration = kRoleIdleDuration);
  StrategyScheduler(const StrategyScheduler&) = delete;
  StrategyScheduler& operator=(const StrategyScheduler&) = delete;

  // The next role's strategy; null when no role of the order has one.
  std::shared_ptr<Strategy> Next();
  // Found work: the role stops resting and becomes the current role. No work: it rests.
  void RecordTick(std::string_view role, bool foundWork);
  // The role may be offered again at once.
  void ResetIdle(std::string_view role);
  // Replaces the strategies and the order; rest entries of roles that are gone are dropped
  // and the rotation position is kept within the new order.
  void Reconfigure(StrategyMap strategies, std::vector<std::string> order);

  StrategyMap Strategies() const;
  std::vector<std::string> PriorityOrder() const;
  size_t Len() const;
  // The last role that found work; empty before any did.
  std::string CurrentRole() const;
  const std::string& Mode() const { return mode_; }

 private:
  bool idleLocked(const std::string& role, base::SystemTime now) const;
  std::shared_ptr<Strategy> strategyLocked(const std::string& role) const;
  std::shared_ptr<Strategy> nextPriorityLocked(base::SystemTime now);
  std::shared_ptr<Strategy> nextRoundRobinLocked(base::SystemTime now);
  std::shared_ptr<Strategy> fallBackLocked();

  const std::string mode_;
  const base::Clock& clock_;
  const base::Duration idleDuration_;

  mutable std::mutex mu_;
  StrategyMap strategies_;
  std::vector<std::string> priorityOrder_;
  size_t rrIndex_ = 0;
  std::map<std::string, base::SystemTime, std::less<>> idleUntil_;
  std::string lastRole_;
};

}  // namespace harbinet::workloop
