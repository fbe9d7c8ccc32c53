// The real clock singleton and the fake clock for tests.
#include "base/clock.h"

namespace harbinet::base {

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  const SystemTime until = now_ + d;
  ++sleepers_;
  cv_.notify_all();
  bool reached = ctx.wait(cv_, lock, [&] { return now_ >= until; });
  --sleepers_;
  return reached;
}

void FakeClock::advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  cv_.notify_all();
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool FakeClock::await_sleepers(const Context& ctx, int n) {
  std::unique_lock lock(mu_);
  return ctx.wait(cv_, lock, [&] { return sleepers_ >= n; });
}

}  // namespace harbinet::base
