// The rules of loop mode that need no platform and no agent: the outcome an iteration reports
// and its schema, when an iteration counts as failed and what it cost, how long the loop
// waits after a park or a failure, and the texts it records when it stops.
//
//   auto outcome = workloop::decodeLoopOutcome(run.StructuredOutput);  // nullopt: none
//   base::Duration wait = workloop::parkBackoff(60, parked);            // 60s, 120s, ... 600s
//   std::string reason = workloop::blockedOnHumanReason(2, outcome->summary);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "keldra/board_loop.h"
#include "llm/provider.h"

namespace harbinet::workloop {

// What the agent answers at the end of an iteration.
struct loopOutcome {
  std::string outcome{};  // "worked", "nothing_ready", "blocked_on_human", "objective_complete"
  std::string summary{};

  static constexpr auto json_fields() {
    using base::json::field;
    return base::json::fields(field(&loopOutcome::outcome, "outcome"),
                              field(&loopOutcome::summary, "summary"));
  }
  bool operator==(const loopOutcome&) const = default;
};

inline constexpr std::string_view kOutcomeWorked = "worked";
inline constexpr std::string_view kOutcomeNothingReady = "nothing_ready";
inline constexpr std::string_view kOutcomeBlockedOnHuman = "blocked_on_human";
inline constexpr std::string_view kOutcomeObjectiveComplete = "objective_complete";

// The JSON Schema of loopOutcome handed to providers that honour an output schema,
// pretty-printed with two-space indentation.
const std::string& loopOutcomeSchema();

// The outcome in the agent's structured answer; nullopt when the answer is empty, does not
// decode or names no outcome.
std::optional<loopOutcome> decodeLoopOutcome(std::string_view structuredOutput);

// Whether an iteration failed: Execute reported an error, the iteration ran out of time,
// there is no result, the result carries an error or a non-zero exit status, or the agent
// produced neither text nor output tokens.
bool iterationFailed(bool executeFailed, bool timedOut, const llm::Result* result);

// What an iteration cost: the provider's own figure when it gave one (or when there are no
// tokens to price), else the tokens at the model's prices (workloop/agent/pricing.h).
double resultCost(const llm::Result* result, std::string_view model);

// The wait after the n-th park in a row: base × 2^(n−1) seconds, capped at 10 × base. A
// base below one second counts as one second, so that a board without a delay cannot make
// the runner ask the platform in a tight loop.
base::Duration parkBackoff(int64_t baseSeconds, int64_t parkedCycles);

// The wait after the n-th failed iteration in a row: the base delay, but at least
// 2^(n−1) seconds (capped at one minute), so that iterations that fail at once (no
// provider, a refused key) reach the failure rail at a walk, not a run.
base::Duration failureBackoff(int64_t baseSeconds, int64_t consecutiveFailures);

// The wait after any other iteration: the base delay, at least one second.
base::Duration iterationDelay(int64_t baseSeconds);

// "nothing actionable: 2 awaiting merge, 1 blocked", or "nothing actionable".
std::string parkReason(const keldra::LoopReadiness* readiness);

// "run complete (reported by iteration %d)" and the agent's summary.
std::string objectiveCompleteReason(int64_t iteration, std::string_view summary);
// "%d consecutive iterations reported blocked_on_human" and the agent's summary.
std::string blockedOnHumanReason(int64_t streak, std::string_view summary);

// The list of granted tools appended to every iteration's prompt.
std::string toolManifest(const std::vector<std::string>& tools);

// A warning once spend nears the board's budget (80 %) or an iteration's cost nears the
// session cap; nullopt otherwise.
std::optional<std::string> budgetWarning(double spentBefore, double cost, double budgetUSD,
                                         double sessionCapUSD);

// "cost=$%.4f duration=%s", with "outcome=%s %s — %s" in front when there is an outcome.
std::string iterationSummary(double cost, base::Duration duration,
                             const std::optional<loopOutcome>& outcome);

}  // namespace harbinet::workloop
