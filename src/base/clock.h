// The clock as an interface, so that time-driven code can be tested with a fake one.
//
//   void Poller::tick(base::Clock& clock) { if (clock.now() - last_ > interval_) ... }
//   auto timer = clock.with_timeout(ctx, 30s);     // ends after 30 s of this clock's time
//   if (trigger.wait(timer.ctx)) ...               // woken before the timer
//   base::FakeClock clock;  clock.advance(2min);   // in a test
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "base/context.h"

namespace harbinet::base {

using SystemTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for time stamps and ages).
  virtual SystemTime now() const = 0;
  // Sleeps for d on this clock's time. False when ctx ended first.
  virtual bool sleep(const Context& ctx, Duration d) = 0;
  // A child of parent that ends once d of this clock's time has passed, so that any wait
  // that takes a context (a wake-up queue, a signal queue) can also time out on this clock.
  // Tell the timer from the parent by asking parent.done(). Cancel it when done with it.
  virtual ContextWithCancel with_timeout(const Context& parent, Duration d) = 0;
};

// The real clock: the system's wall clock and real sleeps.
class RealClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  bool sleep(const Context& ctx, Duration d) override { return ctx.sleep(d); }
  ContextWithCancel with_timeout(const Context& parent, Duration d) override {
    return base::with_timeout(parent, d);
  }
};

// The process-wide real clock.
Clock& real_clock();

// A clock that moves only when the test advances it. Sleepers wake when the fake time
// reaches their end, or when their context ends.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(SystemTime start = SystemTime{} + std::chrono::hours(24 * 365 * 56));

  SystemTime now() const override;
  bool sleep(const Context& ctx, Duration d) override;
  ContextWithCancel with_timeout(const Context& parent, Duration d) override;

  // Moves the time forward, wakes the sleepers and ends the timers whose time has come.
  void advance(Duration d);
  // How many callers are inside sleep() now, plus the timers of with_timeout that are
  // still running; lets a test wait until a sleeper is parked.
  int sleepers() const;
  // Blocks until at least n callers are inside sleep() or ctx ends.
  bool await_sleepers(const Context& ctx, int n);

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  struct Timer {
    SystemTime until;
    ContextWithCancel scope;
  };
  int liveTimersLocked() const;

  SystemTime now_;
  int sleepers_ = 0;
  std::vector<Timer> timers_;
};

}  // namespace harbinet::base
