// Cancellation contexts: a tree of cancellation scopes with deadlines.
//
//   auto [ctx, cancel] = base::with_timeout(parent, 15s);
//   auto hook = ctx.on_cancel([&] { kill(pid); });   // runs once, when ctx ends
//   if (!ctx.sleep(2s)) return base::fail(*ctx.err());  // woke early: canceled
//   cancel();
//
// A Context is a cheap, copyable handle on shared state. Cancelling a context cancels every
// context derived from it; a deadline cancels it with ErrDeadlineExceeded. The state is
// built on std::stop_source, so a Context's stop_token() works with std::jthread,
// std::stop_callback and std::condition_variable_any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace harbinet::base {

using Duration = std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;

// The error of a context that was cancelled: "context canceled".
extern const Error ErrCanceled;
// The error of a context whose deadline passed: "context deadline exceeded".
extern const Error ErrDeadlineExceeded;

// True when the chain of err holds ErrCanceled or ErrDeadlineExceeded.
bool is_canceled(const Error& err);

// The time d from now. A d too large to add (Duration::max() is how callers say "no
// limit") gives the latest time the clock can hold instead of wrapping into the past.
SteadyTime time_after(Duration d);

namespace detail {
struct ContextState;
}

// A registration made by Context::on_cancel; dropping it unregisters the callback (waiting
// for it to finish if it is running on another thread).
using CancelHook = std::unique_ptr<std::stop_callback<std::function<void()>>>;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context background();

  // True once the context is cancelled or its deadline passed.
  bool done() const;
  // Why the context ended: ErrCanceled or ErrDeadlineExceeded; empty while it is live.
  std::optional<Error> err() const;
  // err() as a Status, for early returns: `if (auto st = ctx.check(); !st) return st;`.
  Status check() const;
  // The earliest deadline on this context's path to the root, if any.
  std::optional<SteadyTime> deadline() const;
  // Time left until the deadline, if there is one (never negative).
  std::optional<Duration> remaining() const;

  // A token that is stopped exactly when the context ends.
  std::stop_token stop_token() const;

  // Sleeps for d. Returns true when the whole time passed, false when the context ended.
  bool sleep(Duration d) const;

  // Waits on cv (with lock held) until pred() holds or the context ends; returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    return cv.wait(lock, stop_token(), std::move(pred));
  }
  // As wait(), but gives up after d.
  template <class Lock, class Pred>
  bool wait_for(std::condition_variable_any& cv, Lock& lock, Duration d, Pred pred) const {
    return cv.wait_until(lock, stop_token(), time_after(d), std::move(pred));
  }

  // Runs fn once when the context ends, on the cancelling thread; runs it at once when the
  // context has already ended. Keep the hook alive for as long as fn may run. fn must not
  // throw (cancelling cannot fail, so an exception would end the process); it may drop the
  // hook and every handle on the context.
  [[nodiscard]] CancelHook on_cancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<detail::ContextState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::ContextState> state_;  // null for background()

  friend struct CancelFunc;
  friend class ContextFactory;
};

// Cancels its context (with ErrCanceled) and everything derived from it. Calling it again,
// or after the context ended, does nothing.
struct CancelFunc {
  void operator()() const;
  std::shared_ptr<detail::ContextState> state;
};

struct ContextWithCancel {
  Context ctx;
  CancelFunc cancel;
};

// A child of parent that can be cancelled on its own.
ContextWithCancel with_cancel(const Context& parent);
// A child of parent that ends at the deadline (or earlier with the parent).
ContextWithCancel with_deadline(const Context& parent, SteadyTime deadline);
// A child of parent that ends after d.
ContextWithCancel with_timeout(const Context& parent, Duration d);

}  // namespace harbinet::base
