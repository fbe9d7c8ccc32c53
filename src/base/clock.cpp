// The real clock singleton and the fake clock for tests.
#include "base/clock.h"

#include <algorithm>
#include <iterator>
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

ContextWithCancel FakeClock::with_timeout(const Context& parent, Duration d) {
  ContextWithCancel scope = with_cancel(parent);
  {
    std::lock_guard lock(mu_);
    // Timers that ended (cancelled by their owner or their parent) go now, so the list
    // stays as short as the number of live timers.
    std::erase_if(timers_, [](const Timer& t) { return t.scope.ctx.done(); });
    if (d <= Duration::zero()) {
      scope.cancel();
    } else {
      timers_.push_back({addSaturating(now_, d), scope});
    }
  }
  cv_.notify_all();
  return scope;
}

void FakeClock::advance(Duration d) {
  std::vector<Timer> due;
  {
    std::lock_guard lock(mu_);
    now_ += std::chrono::duration_cast<SystemTime::duration>(d);
    auto firstDue = std::partition(timers_.begin(), timers_.end(),
                                   [&](const Timer& t) { return t.until > now_; });
    due.assign(std::make_move_iterator(firstDue), std::make_move_iterator(timers_.end()));
    timers_.erase(firstDue, timers_.end());
  }
  // Outside the lock: cancelling runs the contexts' callbacks, which may use this clock.
  for (Timer& t : due) t.scope.cancel();
  cv_.notify_all();
}

int FakeClock::liveTimersLocked() const {
  int n = 0;
  for (const Timer& t : timers_) n += t.scope.ctx.done() ? 0 : 1;
  return n;
}

int FakeClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_ + liveTimersLocked();
}

bool FakeClock::await_sleepers(const Context& ctx, int n) {
  std::unique_lock lock(mu_);
  return ctx.wait(cv_, lock, [&] { return sleepers_ + liveTimersLocked() >= n; });
}

}  // namespace harbinet::base
