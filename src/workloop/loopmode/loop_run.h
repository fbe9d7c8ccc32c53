// One call of LoopMode::Run: its state and its steps, spread over loop_run.cpp (the cycle),
// loop_iteration.cpp (one agent session) and loop_platform.cpp (what the loop tells the
// platform). Internal to loop mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "keldra/board_loop.h"
#include "workloop/loopmode/loop_mode.h"
#include "workloop/loopmode/loop_rules.h"

namespace harbinet::workloop {

// What one iteration gave.
struct IterationOutcome {
  bool failed = true;
  std::optional<loopOutcome> outcome{};
  double cost = 0;
};

class LoopRun {
 public:
  LoopRun(const LoopMode& mode, const base::Context& ctx) : m_(mode), ctx_(ctx) {}

  base::Status run();

 private:
  // --- the cycle (loop_run.cpp) ---
  // nullopt: go on with the cycle; a value: Run returns it.
  std::optional<base::Status> handleDisabled(const keldra::BoardLoopConfig& loop);
  void seed(const keldra::BoardLoopConfig& loop);
  std::optional<base::Status> railsBefore(const keldra::BoardLoopConfig& loop);
  // True when the loop parked (and the cycle starts again); a value in `ended` when it
  // must return.
  bool parkOnReadiness(const keldra::BoardLoopConfig& loop, std::optional<base::Status>& ended);
  std::optional<base::Status> iterate(const keldra::BoardLoopConfig& loop);
  LoopWaitEnd wait(base::Duration d, base::Wakeup* wake) const;
  void spendRecap(const keldra::BoardLoopConfig& loop) const;

  // --- one iteration (loop_iteration.cpp) ---
  IterationOutcome runIteration(const keldra::BoardLoopConfig& loop, const llm::Provider& provider,
                                const std::string& model, double sessionCap, int64_t iteration,
                                const std::string& executionID) const;

  // --- the platform (loop_platform.cpp) ---
  void heartbeat(std::string_view state, std::string_view reason);
  [[nodiscard]] base::Status persistDisabledState(
      std::string_view reason, const std::optional<keldra::BoardLoopStructuredReason>& structured);
  // Whether the completion query found no card; probeOK tells whether the search ran.
  bool completionQuerySatisfied(const keldra::LoopCompletionQuery& query, bool& probeOK) const;
  bool offSwitchCallable() const;
  std::string startExecution(const std::string& model, const std::string& provider,
                             int64_t iteration) const;
  void finishExecution(const std::string& executionID, std::string_view status,
                       std::string_view summary) const;
  void finishExecutionWithMetrics(const std::string& executionID, std::string_view status,
                                  std::string_view summary, int64_t tokens, double cost,
                                  double seconds) const;

  const LoopMode& m_;
  const base::Context& ctx_;

  int64_t iterations_ = 0;
  int64_t offset_ = 0;
  double spent_ = 0;
  int64_t consecutiveFailures_ = 0;
  int64_t parkedCycles_ = 0;
  int64_t blockedStreak_ = 0;
  int64_t idleCycles_ = 0;
  bool seeded_ = false;
  bool readinessUnsupported_ = false;
  bool capabilityWarned_ = false;
  bool idleStateUnsupported_ = false;
  std::optional<std::chrono::system_clock::time_point> parkedSince_{};
};

}  // namespace harbinet::workloop
