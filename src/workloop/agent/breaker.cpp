// The empty-output breaker's count and pause.
#include "workloop/agent/breaker.h"

#include "base/text.h"
#include "telemetry/logger.h"

namespace harbinet::workloop {

// Turns run outcomes into a pause: recordLLMOutcome counts failures without tokens and sets the
// halt time, which emptyLLMHalted compares with the clock, both under one mutex. The trip is
// logged after the lock is released.
void EmptyOutputBreaker::recordLLMOutcome(const base::Context& ctx, const llm::Result* result) {
  if (result == nullptr || ctx.done()) return;
  const bool failed = result->ExitCode != 0 || result->Error.has_value();
  const bool empty = result->InputTokens == 0 && result->OutputTokens == 0;

  int64_t count = 0;
  base::SystemTime resumeAt{};
  {
    std::lock_guard lock(mu_);
    if (!failed || !empty) {
      consecutiveEmptyLLM_ = 0;
      return;
    }
    // A trip does not clear the count, so the next such failure makes it 4, still past the limit
    // of 3, and sets a new pause.
    count = ++consecutiveEmptyLLM_;
    if (count < kEmptyLLMTripCount) return;
    resumeAt = emptyLLMHaltUntil_ = clock_.now() + kEmptyLLMPause;
  }
  log::error(
      "empty-LLM circuit breaker tripped — provider/quota failure suspected, pausing "
      "reservations",
      {{"consecutive_empty_failures", count}, {"resume_at", base::format_rfc3339(resumeAt)}});
}

bool EmptyOutputBreaker::emptyLLMHalted() const {
  std::lock_guard lock(mu_);
  return clock_.now() < emptyLLMHaltUntil_;
}

}  // namespace harbinet::workloop
