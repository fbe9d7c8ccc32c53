// The real clock singleton and the fake clock for tests.
#include "base/clock.h"

#include <type_traits>

namespace harbinet::base {

Clock& real_clock() {
  // Never destroyed, so that a logger or a task still running while statics are torn down
  // at exit keeps a working clock.
  union Immortal {
    RealClock clock;
    Immortal() : clock() {}
    ~Immortal() {}
  };
  static Immortal holder;
  return holder.clock;
}

FakeClock::FakeClock(SystemTime start) : now_(start) {}

SystemTime FakeClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

namespace {

// t + d, held at the clock's ends rather than wrapping around (Duration::max() is "forever").
SystemTime addSaturating(SystemTime t, Duration d) {
  static_assert(std::is_same_v<SystemTime::duration, Duration>);
  Duration::rep sum = 0;
  if (__builtin_add_overflow(t.time_since_epoch().count(), d.count(), &sum)) {
    return d > Duration::zero() ? SystemTime::max() : SystemTime::min();
  }
  return SystemTime(Duration(sum));
}

}  // namespace

bool FakeClock::sleep(const Context& ctx, Duration d) {
  // As the real clock: an ended context wins even over a sleep that needs no time.
  if (ctx.done()) return false;
  std::unique_lock lock(mu_);
  const SystemTime until = addSaturating(now_, d);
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
