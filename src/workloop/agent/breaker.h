// The empty-output circuit breaker: a provider that keeps failing without producing a single
// token (quota exhausted, logged out, an outage) is not fed one card after another. The third
// failed and empty run in a row pauses all reservations for 15 minutes; the first run after
// the pause is the probe that either closes the breaker or trips it again at once.
//
//   workloop::EmptyOutputBreaker breaker(clock);
//   breaker.recordLLMOutcome(ctx, run.result ? &*run.result : nullptr);   // after every run
//   if (breaker.emptyLLMHalted()) return;                                // in the poll cycle
#pragma once

#include <cstdint>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "llm/provider.h"

namespace harbinet::workloop {

// Failed and empty runs in a row that trip the breaker.
inline constexpr int64_t kEmptyLLMTripCount = 3;
// How long a tripped breaker holds reservations back.
inline constexpr base::Duration kEmptyLLMPause = std::chrono::minutes(15);

class EmptyOutputBreaker {
 public:
  // `clock` must outlive the breaker.
  explicit EmptyOutputBreaker(base::Clock& clock) : clock_(clock) {}

  // Counts a run: failed (non-zero exit or an error) with no input and no output tokens adds
  // one, and at the trip count sets the pause and logs Error "empty-LLM circuit breaker
  // tripped — ..."; any other run closes the breaker. A missing result, or a run whose
  // context ended (it says nothing about the provider), is not counted.
  void recordLLMOutcome(const base::Context& ctx, const llm::Result* result);

  // True until the pause of the last trip has passed.
  bool emptyLLMHalted() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  int64_t consecutiveEmptyLLM_ = 0;
  base::SystemTime emptyLLMHaltUntil_{};
};

}  // namespace harbinet::workloop
