// The sliding-window limiter in front of every agent run.
#include "workloop/agent/rate_limiter.h"

namespace harbinet::workloop {

rateLimiter::rateLimiter(std::function<int64_t()> maxPerMin, base::Clock& clock)
    : maxPerMin_(std::move(maxPerMin)), clock_(clock) {}

base::Status rateLimiter::wait(const base::Context& ctx) {
  while (true) {
    if (auto st = ctx.check(); !st) return st;
    base::Duration pause{};
    {
      std::lock_guard lock(mu_);
      const base::SystemTime now = clock_.now();
      while (!timestamps_.empty() && timestamps_.front() <= now - kRateWindow) {
        timestamps_.pop_front();
      }
      const int64_t cap = maxPerMin_();
      const auto used = static_cast<int64_t>(timestamps_.size());
      if (cap <= 0 || used < cap) {
        timestamps_.push_back(now);
        return {};
      }
      // A cap lowered since these runs started leaves more of them in the window than it
      // allows: the wait lasts until enough of them have left it, not just the oldest.
      pause = timestamps_[static_cast<size_t>(used - cap)] + kRateWindow - now;
    }
    if (!clock_.sleep(ctx, pause)) return base::fail(*ctx.err());
  }
}

}  // namespace harbinet::workloop
