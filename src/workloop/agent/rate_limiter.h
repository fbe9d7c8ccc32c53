// The agent's request cap: at most N agent runs may start in any 60 seconds. The cap is read
// at every wait, so when a heartbeat changes the agent's max_requests_per_minute the next
// run follows the new value; a cap of 0 or less lets every run through.
//
//   workloop::rateLimiter limiter([&client] { return agentCap(client); }, clock);
//   if (auto st = limiter.wait(ctx); !st) return base::wrap("rate limit wait", st.error());
//   provider.Execute(ctx, prompt, opts);        // one slot taken, however long it runs
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace harbinet::workloop {

// The window the cap counts runs in.
inline constexpr base::Duration kRateWindow = std::chrono::seconds(60);

class rateLimiter {
 public:
  // `maxPerMin` gives the current cap; `clock` must outlive the limiter.
  rateLimiter(std::function<int64_t()> maxPerMin, base::Clock& clock);

  // Waits until a run may start and takes its slot. Fails only with the context's error
  // when the context ends first (no slot is taken then).
  [[nodiscard]] base::Status wait(const base::Context& ctx);
  // The cap as it stands now.
  int64_t cap() const { return maxPerMin_(); }

 private:
  const std::function<int64_t()> maxPerMin_;
  base::Clock& clock_;
  std::mutex mu_;
  std::deque<base::SystemTime> timestamps_;
};

}  // namespace harbinet::workloop
